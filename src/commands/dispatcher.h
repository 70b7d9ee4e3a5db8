#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "base/app_error.h"
#include "downloads/download_client.h"
#include "host/app_handle.h"
#include "json/record.h"
#include "updates/update_service.h"

namespace brivane {

// The answer to one command: the JSON text of its result, or (ok false) the JSON text of a
// string holding the error's display text. Every call gets exactly one answer.
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

// The named arguments of one call, decoded on demand by key. Each failure is worded
// "invalid args `KEY` for command `NAME`: REASON".
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& payload)
      : command_(command), payload_(payload) {}

  // A required argument: a text, a list of texts, a yes/no or a record, by its own reader.
  template <class T>
  Result<T> get(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value)
      return fail(
          invalid(key, "command " + command_ + " missing required key " + std::string(key)));
    auto read = json::from_value<T>(*value);
    if (!read) return fail(invalid(key, read.error().text()));
    return std::move(*read);
  }

  // An optional argument: absent or null mean no value.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::optional<T>{};
    auto read = json::from_value<std::optional<T>>(*value);
    if (!read) return fail(invalid(key, read.error().text()));
    return std::move(*read);
  }
  Result<std::optional<bool>> optional_flag(std::string_view key) const {
    return optional<bool>(key);
  }

  const std::string& command() const { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    return it == payload_.end() ? nullptr : &*it;
  }
  AppError invalid(std::string_view key, std::string_view reason) const {
    return AppError::validation("invalid args `" + std::string(key) + "` for command `" + command_ +
                                "`: " + std::string(reason));
  }

  std::string command_;
  const nlohmann::json& payload_;
};

// What a body runs with: the shared state (absent until start-up has registered it) and the
// running application.
struct CommandContext {
  AppState* state = nullptr;
  AppHandle& app;
};

// A body answers the JSON text of its result.
using CommandBody = std::function<Result<std::string>(CommandContext&, const CommandArgs&)>;

inline Result<std::string> answer_null() {
  return std::string("null");
}
template <class T>
Result<std::string> answer(const T& value) {
  return json::to_json(value);
}

class CommandTable {
 public:
  // `needs_state`: the body uses the shared state, so the call fails until it is registered.
  void add(std::string name, CommandBody body, bool needs_state = true);
  // A body that may hold its worker for minutes or hours (the task commands: a model or update
  // download, the update check and install, a playback copy): a pool that runs it lends the
  // worker back while it runs, so every other call is still answered at once.
  void add_long_running(std::string name, CommandBody body);
  bool contains(std::string_view name) const { return bodies_.find(name) != bodies_.end(); }
  // The registered names, in byte order.
  std::vector<std::string> names() const;
  bool runs_long(std::string_view name) const {
    auto it = bodies_.find(name);
    return it != bodies_.end() && it->second.long_running;
  }

  // Finds the command by its exact name and runs it. An unknown name, an argument that cannot
  // be decoded, a failing body and a body that throws all answer with an error text.
  CommandAnswer dispatch(CommandContext& context, std::string_view name,
                         const nlohmann::json& payload) const;

 private:
  struct Entry {
    CommandBody body;
    bool needs_state;
    bool long_running = false;
  };
  std::map<std::string, Entry, std::less<>> bodies_;
};

// The command table of the running program.
CommandTable build_command_table();

// Opens the user guide (the Help menu's address) with the default handler.
Status open_user_guide(AppHandle& app);

// Registration by subsystem; each lives beside the bodies it registers.
void register_host_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_catalog_commands(CommandTable& table);
void register_media_commands(CommandTable& table);
void register_job_commands(CommandTable& table);
void register_engine_commands(CommandTable& table);
void register_video_commands(CommandTable& table);
void register_editing_commands(CommandTable& table);
void register_benchmark_commands(CommandTable& table);
// `client`: how every download builds its HTTP client (the driver adds a test authority).
void register_download_commands(CommandTable& table, const DownloadClientOptions& client = {});
// `seams`: the identity, trusted authority and Store test every update command runs with.
void register_update_commands(CommandTable& table, const UpdateSeams& seams = {});

}  // namespace brivane
