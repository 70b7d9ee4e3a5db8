#pragma once

#include <string_view>

namespace brivane {

// The program's version as the user and the data-version marker see it.
inline constexpr std::string_view kAppVersion = "0.3.0-beta";

}  // namespace brivane
