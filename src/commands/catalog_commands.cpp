/*
 * Registers the commands that remove and import catalog models and open their licenses. Each body
 * decodes its arguments by key, calls one function on the shared state and answers JSON null; the
 * first step that fails returns its error at once, so nothing after it runs.
 */
#include "base/path_join.h"
#include "catalog/model_commands.h"
#include "commands/dispatcher.h"
#include "commands/model_removal.h"

namespace brivane {

void register_catalog_commands(CommandTable& table) {
  table.add("remove_model", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(const auto model_id, a.get<std::string>("modelId"));
    TRY(remove_model(*c.state, c.app, model_id));
    return answer_null();
  });
  table.add("open_model_license",
            [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
              TRY_ASSIGN(const auto model_id, a.get<std::string>("modelId"));
              TRY_ASSIGN(const auto source, a.optional_flag("source"));
              // An absent or null "source" counts as false here; a value the reader rejects has
              // already failed the call.
              TRY(open_model_license(*c.state, c.app, model_id, source.value_or(false)));
              return answer_null();
            });
  table.add("import_catalog_model",
            [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
              TRY_ASSIGN(const auto model_id, a.get<std::string>("modelId"));
              TRY_ASSIGN(const auto source_path, a.get<std::string>("sourcePath"));
              TRY_ASSIGN(const auto accepted_terms, a.get<bool>("acceptedTerms"));
              TRY(check_path_argument("sourcePath", source_path));
              TRY(import_catalog_model(*c.state, c.app, model_id, source_path, accepted_terms));
              return answer_null();
            });
}

}  // namespace brivane
