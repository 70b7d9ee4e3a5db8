#pragma once

namespace brivane::shell {

// The process: reads the command line first, then runs the windowed application until the
// window closes. Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace brivane::shell
