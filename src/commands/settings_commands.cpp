/*
 * Registers the commands that save the settings and save or delete a recipe. Each decodes its
 * argument completely before the service call, so input that does not decode changes nothing
 * stored.
 */
#include "commands/dispatcher.h"
#include "settings/settings_service.h"

namespace brivane {

void register_settings_commands(CommandTable& table) {
  table.add("save_settings", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto settings, a.get<UiSettings>("settings"));
    // The decoded value is moved on, which is why it is not declared const.
    TRY(save_settings(*c.state, std::move(settings)));
    return answer_null();
  });
  table.add("save_recipe", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto recipe, a.get<Recipe>("recipe"));
    TRY(save_recipe(*c.state, c.app, std::move(recipe)));
    return answer_null();
  });
  table.add("delete_recipe", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto id, a.get<std::string>("id"));
    TRY(delete_recipe(*c.state, c.app, id));
    return answer_null();
  });
}

}  // namespace brivane
