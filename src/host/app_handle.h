#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "host/event_sink.h"

namespace brivane {

// What command bodies and background work use of the running application: events to the
// page, the native menu, the launcher, notifications and the main window. The window shell
// implements it; tests and the headless driver record what would have happened.
class AppHandle : public EventSink {
 public:
  // Installs the native menu; the value is the menu model.
  virtual void set_menu(const nlohmann::json& menu) = 0;
  // Opens a file, folder or web address with the system's default handler.
  virtual Status open(std::string_view target) = 0;
  // A desktop notification; a missing notification service is not an error.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Shows, restores and focuses the main window, when there is one.
  virtual void focus_main_window() = 0;
  // Asks the running application to leave through its normal exit path with this status; does
  // not wait.
  virtual void exit(int status) = 0;
};

// Sends "state-changed" with a null payload; never fails.
inline void emit_state_changed(AppHandle& app) {
  app.emit("state-changed", nullptr);
}

}  // namespace brivane
