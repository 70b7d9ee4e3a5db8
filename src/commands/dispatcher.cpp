#include "commands/dispatcher.h"

#include <exception>

#include "host/version.h"

namespace brivane {

void CommandTable::add(std::string name, CommandBody body) {
  bodies_.insert_or_assign(std::move(name), std::move(body));
}

CommandAnswer CommandTable::dispatch(std::string_view name, const nlohmann::json& args) const {
  auto it = bodies_.find(name);
  if (it == bodies_.end()) return {false, "Command " + std::string(name) + " not found"};
  Result<nlohmann::json> result = fail(AppError::config("command did not run"));
  try {
    result = it->second(args);
  } catch (const std::exception& e) {
    result = fail(AppError::config(e.what()));
  } catch (...) {
    result = fail(AppError::config("command failed with an unknown error"));
  }
  if (!result) return {false, format_app_error(result.error())};
  return {true, std::move(*result)};
}

CommandTable build_command_table() {
  CommandTable table;
  table.add("get_app_version",
            [](const nlohmann::json&) -> Result<nlohmann::json> { return std::string(kAppVersion); });
  return table;
}

}  // namespace brivane
