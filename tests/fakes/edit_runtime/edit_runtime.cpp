// The stand-in editing runtime: takes the arguments the stand-in engine gives it (see
// tests/fakes/engine), prints one "step I/N" line per step and writes the input image as a PNG
// resampled so that its longer side is --max-dimension. It runs no model; the prompt and seed
// are only checked for presence. Any failure is one line on standard error and exit status 1.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

namespace {

int refuse(const std::string& message) {
  std::fprintf(stderr, "sd-cli: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const char* name :
       {"--input", "--output", "--prompt", "--max-dimension", "--steps", "--seed"})
    if (!options.count(name)) return refuse(std::string("missing ") + name);
  const int max_dimension = std::atoi(options["--max-dimension"].c_str());
  const int steps = std::atoi(options["--steps"].c_str());
  if (max_dimension <= 0 || steps <= 0) return refuse("invalid size or step count");

  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load(options["--input"].c_str(), &width, &height, &channels, 0);
  if (!pixels) return refuse("could not read " + options["--input"] + ": " + stbi_failure_reason());
  const double scale = double(max_dimension) / double(std::max(width, height));
  const int out_width = std::max(1, int(width * scale + 0.5));
  const int out_height = std::max(1, int(height * scale + 0.5));
  std::vector<unsigned char> out(size_t(out_width) * size_t(out_height) * size_t(channels));
  stbir_resize_uint8(pixels, width, height, 0, out.data(), out_width, out_height, 0, channels);
  stbi_image_free(pixels);

  for (int step = 1; step <= steps; ++step) {
    std::printf("step %d/%d\n", step, steps);
    std::fflush(stdout);
  }
  if (!stbi_write_png(options["--output"].c_str(), out_width, out_height, channels, out.data(),
                      out_width * channels))
    return refuse("could not write " + options["--output"]);
  return 0;
}
