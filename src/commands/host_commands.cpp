#include "commands/dispatcher.h"
#include "host/launch_intents.h"
#include "host/snapshot.h"
#include "host/version.h"

namespace brivane {

void register_host_commands(CommandTable& table) {
  table.add(
      "get_app_version",
      [](CommandContext&, const CommandArgs&) { return answer(std::string(kAppVersion)); },
      false);
  auto snapshot = [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    TRY_ASSIGN(auto s, build_snapshot(*c.state));
    return answer(s);
  };
  table.add("bootstrap", snapshot);
  table.add("get_snapshot", snapshot);
  table.add("take_launch_intents", [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    TRY_ASSIGN(auto intents, take_launch_intents(*c.state));
    return answer(intents);
  });
  table.add("diagnostic_summary", [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
    TRY_ASSIGN(auto text, diagnostic_summary(*c.state));
    return answer(text);
  });
}

}  // namespace brivane
