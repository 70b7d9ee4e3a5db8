/*
 * Carries out registry add and delete commands on a JSON file. Each run loads the whole file into
 * a nested map, changes the map in memory and writes all of it back, so no state but the file's
 * path is kept between calls. Failures to read, parse or write travel as errors, apart from the
 * exit codes 0 and 1.
 */
#include "platform/registry.h"

#include <map>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace brivane::platform {

namespace {

using Store = std::map<std::string, std::map<std::string, std::string>>;

Result<Store> load(const std::filesystem::path& file) {
  // Before the first add there is no file, which counts as an empty store.
  if (!path_exists(file)) return Store{};
  TRY_ASSIGN(std::string text, read_file(file));
  // With exceptions off, malformed text yields a discarded value, tested below.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return fail(AppError::io("the registry file " + file.string() + " is damaged"));
  Store store;
  for (auto& [key, values] : value.items()) {
    if (!values.is_object()) continue;
    for (auto& [name, data] : values.items())
      if (data.is_string()) store[key][name] = data.get<std::string>();
  }
  return store;
}

Status save(const std::filesystem::path& file, const Store& store) {
  TRY(create_dirs(file.parent_path()));
  return replace_file(file, nlohmann::json(store).dump(2) + "\n");
}

// A key and everything below it.
bool under(const std::string& key, const std::string& root) {
  // The backslash test keeps siblings apart: root A\B covers A\B\C but not A\BC.
  return key == root || (key.size() > root.size() && key.compare(0, root.size(), root) == 0 &&
                         key[root.size()] == '\\');
}

}  // namespace

Result<int> FileRegistry::run(const std::vector<std::string>& args) {
  TRY_ASSIGN(Store store, load(file_));
  if (args.size() >= 2 && args[0] == "add") {
    std::string name;
    std::string data;
    bool named = false;
    // Arguments without a branch, such as /f, are passed over; a repeated /v or /d keeps its last
    // value.
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "/v" && i + 1 < args.size()) {
        name = args[++i];
        named = true;
      } else if (args[i] == "/ve") {
        name.clear();
        named = true;
      } else if (args[i] == "/d" && i + 1 < args.size()) {
        data = args[++i];
      }
    }
    auto& values = store[args[1]];
    if (named) values[name] = data;
    TRY(save(file_, store));
    return 0;
  }
  if (args.size() >= 2 && args[0] == "delete") {
    bool found = false;
    for (auto it = store.begin(); it != store.end();) {
      if (under(it->first, args[1])) {
        it = store.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    // Nothing matched, so the file is left as it was.
    if (!found) return 1;
    TRY(save(file_, store));
    return 0;
  }
  return 1;
}

Result<FileRegistry::Entries> FileRegistry::entries() const {
  return load(file_);
}

}  // namespace brivane::platform
