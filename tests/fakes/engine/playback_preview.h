#pragma once

// The converter mode of the stand-in engine; argv[1] is "--video-playback-preview".
int run_playback_preview(int argc, char** argv);
