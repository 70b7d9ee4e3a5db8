#pragma once

#include <array>
#include <cstdint>

namespace brivane {

inline constexpr int kWindowIconSide = 16;

// The window's compiled-in default icon: 16 × 16 pixels of RGBA, eight bits a channel, rows from
// the top (1,024 bytes).
const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4>& default_window_icon();

}  // namespace brivane
