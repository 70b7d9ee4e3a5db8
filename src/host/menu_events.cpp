/*
 * An identifier not matched here is forwarded unchanged, so only items the host handles need a
 * branch.
 */
#include "host/menu_events.h"

namespace brivane {

void handle_menu_event(AppHandle& app, std::string_view id) {
  if (id == "help.guide") {
    (void)app.open(kUserGuideUrl);
  } else if (id == "help.github") {
    (void)app.open(kSourceCodeUrl);
  } else {
    app.emit("native-menu-action", std::string(id));
  }
}

}  // namespace brivane
