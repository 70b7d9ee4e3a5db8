/*
 * Registers the commands for the program as a whole: state snapshots, launch intents, file-manager
 * integration, the user guide and the diagnostic text. Bodies that read the shared state keep the
 * default requirement for it; the integration and guide commands pass false, and so can run before
 * start-up has registered the state.
 */
#include "app/launch_intents.h"
#include "app/snapshot.h"
#include "commands/dispatcher.h"
#include "host/integration.h"
#include "host/menu_events.h"

namespace brivane {

Status open_user_guide(AppHandle& app) {
  // The same address as the Help menu's guide item.
  auto opened = app.open(kUserGuideUrl);
  // The opener's own text is kept behind a prefix that says what was attempted.
  if (!opened)
    return fail(AppError::config("could not open the user guide: " + opened.error().text()));
  return {};
}

void register_host_commands(CommandTable& table) {
  // One body serves both names below, so bootstrap and get_snapshot give the same kind of answer,
  // built afresh on each call.
  auto snapshot = [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    TRY_ASSIGN(auto s, build_snapshot(*c.state));
    return answer(s);
  };
  table.add("bootstrap", snapshot);
  table.add("get_snapshot", snapshot);
  table.add("take_launch_intents",
            [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
              TRY_ASSIGN(auto intents, take_launch_intents(*c.state));
              return answer(intents);
            });
  // The file-manager entries need no state: they work before and without the window.
  table.add(
      "integration_status",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        TRY_ASSIGN(auto status, integration_status());
        return answer(status);
      },
      false);
  table.add(
      "install_integrations",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        // The program's path comes first: if it cannot be determined, the call fails before
        // install_integrations is reached.
        TRY_ASSIGN(auto program, current_program_path());
        auto registry = system_registry();
        TRY_ASSIGN(auto status, install_integrations(registry, program));
        return answer(status);
      },
      false);
  table.add(
      "uninstall_integrations",
      [](CommandContext&, const CommandArgs&) -> Result<std::string> {
        auto registry = system_registry();
        TRY_ASSIGN(auto status, uninstall_integrations(registry));
        return answer(status);
      },
      false);
  table.add(
      "open_user_guide",
      [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
        TRY(open_user_guide(c.app));
        return answer_null();
      },
      false);
  table.add("diagnostic_summary", [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    TRY_ASSIGN(auto text, diagnostic_summary(*c.state));
    return answer(text);
  });
}

}  // namespace brivane
