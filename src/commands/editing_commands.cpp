#include "commands/dispatcher.h"
#include "editing/edit_commands.h"

namespace brivane {

void register_editing_commands(CommandTable& table) {
  table.add("start_edit", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    // An object or an array of the ten values; anything else fails with the reader's text.
    TRY_ASSIGN(const auto input, a.get<StartEditInput>("input"));
    TRY(start_edit(*c.state, c.app, input));
    return answer_null();
  });
  table.add("open_edit_link", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(const auto model_id, a.get<std::string>("modelId"));
    TRY_ASSIGN(const auto link, a.get<std::string>("link"));
    TRY(open_edit_link(*c.state, c.app, model_id, link));
    return answer_null();
  });
}

}  // namespace brivane
