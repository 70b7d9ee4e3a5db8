/*
 * Works out a smaller inner size and a centred position for a window larger than its work area,
 * taking the frame as fixed.
 */
#include "host/window_fit.h"

#include <algorithm>

namespace brivane {

namespace {
// Stops at zero, because unsigned subtraction would wrap to a huge size.
uint32_t minus(uint32_t a, uint32_t b) {
  return a > b ? a - b : 0;
}
}  // namespace

std::optional<WindowPlacement> fit_window(const WorkArea& area, PixelSize outer, PixelSize inner) {
  if (outer.width <= area.width && outer.height <= area.height) return std::nullopt;
  const uint32_t frame_w = minus(outer.width, inner.width);
  const uint32_t frame_h = minus(outer.height, inner.height);
  WindowPlacement p;
  // With an area 1000 wide, outer 1216 and inner 1200, the frame is 16 and the inner width becomes
  // 984.
  p.inner.width = std::min(minus(area.width, frame_w), inner.width);
  p.inner.height = std::min(minus(area.height, frame_h), inner.height);
  p.x = static_cast<int32_t>(area.x +
                             static_cast<int64_t>(minus(area.width, p.inner.width + frame_w) / 2));
  p.y = static_cast<int32_t>(
      area.y + static_cast<int64_t>(minus(area.height, p.inner.height + frame_h) / 2));
  return p;
}

}  // namespace brivane
