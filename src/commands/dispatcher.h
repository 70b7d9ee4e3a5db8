#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_error.h"

namespace brivane {

// The answer to one command: its JSON result, or (ok false) the error's display text as a
// JSON string. Every call gets exactly one answer.
struct CommandAnswer {
  bool ok = false;
  nlohmann::json value;
};

using CommandBody = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

class CommandTable {
 public:
  void add(std::string name, CommandBody body);
  // Runs the named body. An unknown name, a failing body and a body that throws all answer
  // with an error text; nothing escapes to the caller's thread.
  CommandAnswer dispatch(std::string_view name, const nlohmann::json& args) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// The command table of the running program.
CommandTable build_command_table();

}  // namespace brivane
