/*
 * Checks that fit_window shrinks a window larger than the work area and centres it, and answers
 * nothing when it already fits.
 */
#include "host/window_fit.h"

#include <gtest/gtest.h>

namespace brivane {
namespace {

TEST(WindowFitTest, Table) {
  struct Case {
    const char* name;
    WorkArea area;
    PixelSize outer, inner;
    std::optional<WindowPlacement> placed;
  };
  // First row: the frame adds 16 pixels, so the inner width becomes 1280 - 16 = 1264, and y is
  // (1040 - 900) / 2 = 70. A frame larger than the area gives size 0, not a negative one.
  const Case cases[] = {
      {"too wide",
       {0, 0, 1280, 1040},
       {1400, 900},
       {1384, 861},
       WindowPlacement{{1264, 861}, 0, 70}},
      {"too tall on a monitor to the left",
       {-1920, 0, 1920, 1040},
       {1200, 1200},
       {1184, 1161},
       WindowPlacement{{1184, 1001}, -1560, 0}},
      {"fits", {0, 0, 1920, 1080}, {1396, 899}, {1380, 860}, std::nullopt},
      {"exactly the work area", {0, 0, 1396, 899}, {1396, 899}, {1380, 860}, std::nullopt},
      {"frame larger than the area",
       {10, 20, 8, 8},
       {100, 100},
       {80, 60},
       WindowPlacement{{0, 0}, 10, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_window(c.area, c.outer, c.inner), c.placed);
  }
}

}  // namespace
}  // namespace brivane
