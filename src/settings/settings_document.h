#pragma once

// settings.json: reading the document, the start-up choice between it, the older flat settings
// file and the defaults, and the test whether an existing file needs recovery.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "host/app_paths.h"
#include "settings/settings_records.h"

namespace brivane {

// The document in `bytes`: one object (or an array of its three values) with nothing but
// white space around it. The schema version is not checked here.
Result<SettingsDocument> settings_document_from_json(std::string_view bytes);
// The file form: indented by two spaces, no line break after the final bracket.
std::string settings_document_to_json(const SettingsDocument& document);

// The document in the file, or none when the file cannot be read, does not parse or has
// another schema version.
std::optional<SettingsDocument> load_settings_document(const std::filesystem::path& path);

// True when a file is there but does not load. Saves are refused while it holds.
bool settings_need_recovery(const std::filesystem::path& path);

struct LoadedSettings {
  UiSettings settings;
  std::vector<Recipe> recipes;
};

// The stored settings and recipes (with the one-time codec migration), or, when there is no
// readable document, the defaults with the default output folder and whatever the older flat
// settings file supplies. Never fails and writes nothing.
LoadedSettings load_or_import_settings(const AppPaths& paths);

}  // namespace brivane
