/*
 * Registers the commands that take a program update from the check through the download to the
 * installation, with the ways to drop one or recover from one. Check, download and install are
 * long-running; the rest are ordinary, so a status query or a cancel can be answered while one of
 * those three runs.
 */
#include "commands/dispatcher.h"
#include "updates/settings_recovery.h"
#include "updates/update_check.h"
#include "updates/update_download.h"
#include "updates/update_install.h"
#include "updates/update_service.h"

namespace brivane {

void register_update_commands(CommandTable& table, const UpdateSeams& seams) {
  // The seams are captured by value, because the reference passed in may end before the table
  // does; the default argument, for one, is a temporary.
  table.add("update_status", [seams](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    TRY_ASSIGN(const auto status, update_status(*c.state, seams));
    return answer(status);
  });
  // Waits up to the feed's time-out, so it lends its worker back while it runs.
  table.add_long_running(
      "check_update", [seams](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
        TRY_ASSIGN(const auto channel, a.get<std::string>("channel"));
        TRY_ASSIGN(const auto status, check_update(*c.state, c.app, channel, seams));
        return answer(status);
      });
  table.add("discard_update",
            [seams](CommandContext& c, const CommandArgs&) -> Result<std::string> {
              TRY(discard_update(*c.state, seams));
              return answer_null();
            });
  table.add("cancel_update", [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    // No result is tested here, so the answer is null unless the call throws.
    cancel_update(*c.state);
    return answer_null();
  });
  table.add_long_running("download_update",
                         [seams](CommandContext& c, const CommandArgs&) -> Result<std::string> {
                           // Null is answered only after download_update has returned without an
                           // error, not when the download begins.
                           TRY(download_update(*c.state, c.app, seams));
                           return answer_null();
                         });
  // Runs for as long as the backup, the engine's trial and its stop take.
  table.add_long_running("install_update",
                         [seams](CommandContext& c, const CommandArgs&) -> Result<std::string> {
                           TRY(install_update(*c.state, c.app, seams));
                           return answer_null();
                         });
  table.add("recover_update_settings",
            [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
              TRY(recover_update_settings(*c.state, c.app));
              return answer_null();
            });
  table.add("open_store_updates",
            [seams](CommandContext& c, const CommandArgs&) -> Result<std::string> {
              TRY(open_store_updates(*c.state, c.app, seams));
              return answer_null();
            });
}

}  // namespace brivane
