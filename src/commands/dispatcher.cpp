/*
 * Maps command names to bodies and runs them. Each subsystem fills the table through its register
 * function; dispatch then looks the name up, checks that the state is there, runs the body and
 * turns its result, error or exception into JSON text.
 */
#include "commands/dispatcher.h"

#include <exception>

#include "json/writer.h"

namespace brivane {

namespace {
CommandAnswer failure(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return {false, std::move(out)};
}
}  // namespace

void CommandTable::add(std::string name, CommandBody body, bool needs_state) {
  // A name registered twice keeps the later body, without a warning.
  bodies_.insert_or_assign(std::move(name), Entry{std::move(body), needs_state});
}

void CommandTable::add_long_running(std::string name, CommandBody body) {
  // Long-running bodies are stored as needing the state; no parameter turns that off.
  bodies_.insert_or_assign(std::move(name), Entry{std::move(body), true, true});
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(bodies_.size());
  for (const auto& [name, entry] : bodies_) out.push_back(name);
  return out;
}

CommandAnswer CommandTable::dispatch(CommandContext& context, std::string_view name,
                                     const nlohmann::json& payload) const {
  auto it = bodies_.find(name);
  if (it == bodies_.end()) return failure("Command " + std::string(name) + " not found");
  // Checked before the body runs, because bodies registered this way dereference c.state without a
  // test of their own.
  if (it->second.needs_state && !context.state) {
    return failure("invalid args `state` for command `" + std::string(name) +
                   "`: the application state must be registered before this command is used");
  }
  Result<std::string> result = fail(AppError::config("command did not run"));
  try {
    result = it->second.body(context, CommandArgs(name, payload));
  } catch (const std::exception& e) {
    // Library failures stop here so a worker thread never dies of them.
    result = fail(AppError::config(e.what()));
  } catch (...) {
    // Catches thrown values that do not derive from std::exception and so carry no what() text to
    // pass on.
    result = fail(AppError::config("command failed with an unknown error"));
  }
  if (!result) return failure(format_app_error(result.error()));
  return {true, std::move(*result)};
}

CommandTable build_command_table() {
  CommandTable table;
  register_host_commands(table);
  register_settings_commands(table);
  register_catalog_commands(table);
  register_media_commands(table);
  register_job_commands(table);
  register_engine_commands(table);
  register_video_commands(table);
  register_editing_commands(table);
  register_benchmark_commands(table);
  register_download_commands(table);
  register_update_commands(table);
  return table;
}

}  // namespace brivane
