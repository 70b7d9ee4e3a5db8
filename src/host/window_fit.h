#pragma once

#include <cstdint>
#include <optional>

namespace brivane {

// Physical pixels.
struct WorkArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};
struct WindowPlacement {
  PixelSize inner;
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const WindowPlacement&) const = default;
};

// Shrinks a window that does not fit its monitor's work area and centres it there. Answers
// nothing when it fits. Each inner dimension is only ever reduced.
std::optional<WindowPlacement> fit_window(const WorkArea& area, PixelSize outer, PixelSize inner);

}  // namespace brivane
