#include "benchmark/benchmark_commands.h"
#include "base/path_join.h"
#include "commands/dispatcher.h"

namespace brivane {

void register_benchmark_commands(CommandTable& table) {
  // The run's progress and result arrive later as engine messages; nothing is awaited here.
  table.add("start_benchmark", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto input, a.get<StartBenchmarkInput>("input"));
    TRY(start_benchmark(*c.state, c.app, input));
    return answer_null();
  });
  table.add("export_benchmark", [](CommandContext& c, const CommandArgs& a) -> Result<std::string> {
    TRY_ASSIGN(auto destination, a.get<std::string>("destination"));
    TRY(check_path_argument("destination", destination));
    TRY(export_benchmark(*c.state, std::filesystem::path(destination)));
    return answer_null();
  });
}

}  // namespace brivane
