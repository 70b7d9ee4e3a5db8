// The stand-in engine's playback converter: `--video-playback-preview SOURCE OUTPUT` copies the
// source to the output, printing one progress line per step. BRIVANE_FAKE_CONVERTER_MODE makes
// it misbehave:
//   fail        writes "conversion failed: unsupported stream" to standard error, exits 1
//   silent-fail exits 1 without a word
//   no-output   exits 0 without writing the output
//   empty       writes an empty output and exits 0
//   hang        prints one progress line, then waits until it is killed
//   bad-lines   mixes lines that are not JSON objects (and one not UTF-8) among the progress
// BRIVANE_FAKE_CONVERTER_STEP_MS pauses between progress lines (default 0).
#include "playback_preview.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void progress(int frame, int total) {
  line("{\"stage\":\"converting\",\"frame\":" + std::to_string(frame) +
       ",\"total\":" + std::to_string(total) + "}");
}

}  // namespace

int run_playback_preview(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: --video-playback-preview SOURCE OUTPUT\n", stderr);
    return 2;
  }
  const std::filesystem::path source = argv[2];
  const std::filesystem::path output = argv[3];
  const char* mode_text = std::getenv("BRIVANE_FAKE_CONVERTER_MODE");
  const std::string_view mode = mode_text ? mode_text : "";
  const char* step_text = std::getenv("BRIVANE_FAKE_CONVERTER_STEP_MS");
  const auto step = std::chrono::milliseconds(step_text ? std::atol(step_text) : 0);

  constexpr int kTotal = 3;
  if (mode == "fail") {
    std::fputs("conversion failed: unsupported stream\n", stderr);
    return 1;
  }
  if (mode == "silent-fail") return 1;
  if (mode == "hang") {
    progress(1, kTotal);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int frame = 1; frame <= kTotal; ++frame) {
    if (mode == "bad-lines") {
      line("[1,2]");
      line("not json");
      line("{\"stage\":\"\xff\"}");
    }
    progress(frame, kTotal);
    std::this_thread::sleep_for(step);
  }
  if (mode == "no-output") return 0;
  std::error_code ec;
  if (mode == "empty") {
    std::FILE* f = std::fopen(output.c_str(), "wb");
    if (f) std::fclose(f);
    return f ? 0 : 1;
  }
  std::filesystem::copy_file(source, output, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "could not write %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  line("{\"stage\":\"done\",\"frame\":3,\"total\":3}");
  return 0;
}
