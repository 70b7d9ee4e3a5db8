#pragma once

#include <string_view>

#include "host/app_handle.h"

namespace brivane {

inline constexpr std::string_view kUserGuideUrl = "https://brivane.com/guide";
inline constexpr std::string_view kSourceCodeUrl = "https://github.com/brivane/brivane";

// A chosen menu item: the two Help pages open in the browser; every other item goes to the page
// as "native-menu-action" with its identifier. Failures are ignored.
void handle_menu_event(AppHandle& app, std::string_view id);

}  // namespace brivane
