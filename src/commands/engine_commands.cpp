#include "commands/dispatcher.h"
#include "engine/engine_client.h"

namespace brivane {

void register_engine_commands(CommandTable& table) {
  // The engine answers later with its capabilities; nothing is awaited here.
  table.add("refresh_capabilities",
            [](CommandContext& c, const CommandArgs&) -> Result<std::string> {
              TRY(refresh_capabilities(*c.state));
              return answer_null();
            });
}

}  // namespace brivane
