#pragma once

#include <string>
#include <string_view>

#include "base/app_error.h"
#include "host/app_paths.h"

namespace brivane {

// The version label stored in data-version.json: the program's version, and on a packaged
// install an at sign and the package's full name (never on this platform).
std::string app_version_label();

// Compares data-version.json with the label, byte for byte. When it differs and stored data
// exists, backs the data up ("before-version") first; then replaces the marker as every whole
// file is replaced (flushed, renamed, folder flushed; nothing left behind on failure), unless
// the settings file waits for recovery, so the comparison (and its backup) repeats until the
// recovered settings have been started with once. A folder under the marker's name is left as
// it is, with a warning on stderr, and the start goes on.
Status reconcile_data_version(const AppPaths& paths, std::string_view label,
                              bool settings_need_recovery);

}  // namespace brivane
