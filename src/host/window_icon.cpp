/*
 * Turns a 16 by 16 character picture into RGBA bytes at compile time, so the running program only
 * hands out a reference to a finished constant.
 */
#include "host/window_icon.h"

#include <string_view>

namespace brivane {
namespace {

// A "B" in the page's accent on the page's background; the corners are clear.
constexpr std::string_view kPicture[kWindowIconSide] = {
    ".##############.",  //
    "################",  //
    "###@@@@@@@######",  //
    "###@@@@@@@@#####",  //
    "###@@###@@@#####",  //
    "###@@####@@#####",  //
    "###@@###@@@#####",  //
    "###@@@@@@@######",  //
    "###@@@@@@@@#####",  //
    "###@@####@@@####",  //
    "###@@#####@@####",  //
    "###@@####@@@####",  //
    "###@@@@@@@@#####",  //
    "###@@@@@@@######",  //
    "################",  //
    ".##############.",  //
};

// A character other than the two drawn ones becomes fully transparent, which is how the dots clear
// the corners.
constexpr std::array<std::uint8_t, 4> colour(char c) {
  switch (c) {
    case '#':
      return {0x14, 0x17, 0x1b, 0xff};
    case '@':
      return {0xb3, 0x45, 0x2a, 0xff};
    default:
      return {0, 0, 0, 0};
  }
}

constexpr auto render() {
  std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> pixels{};
  std::size_t at = 0;
  for (std::string_view row : kPicture) {
    // render runs in a constant expression, where reaching a throw stops the build, so a row of
    // the wrong width never gets into the program.
    if (row.size() != kWindowIconSide) throw "each row of the icon is 16 pixels wide";
    for (char c : row) {
      for (std::uint8_t channel : colour(c)) pixels[at++] = channel;
    }
  }
  return pixels;
}

constexpr auto kIcon = render();

}  // namespace

const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4>& default_window_icon() {
  return kIcon;
}

}  // namespace brivane
