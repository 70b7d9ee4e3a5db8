#pragma once

#include <filesystem>
#include <optional>

namespace brivane::platform {

// The current user's folders, found the freedesktop way. An empty answer means the folder
// cannot be named (there is no home folder); nothing is created or checked for existence.

// $HOME when it is an absolute path, else the home folder of the user's passwd entry.
std::optional<std::filesystem::path> profile_dir();
// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();
// Roaming application data and configuration: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Cached, non-essential data of the user: $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_dir();
// The shared temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();
// XDG_DESKTOP_DIR from user-dirs.dirs in the configuration folder, else ~/Desktop.
std::optional<std::filesystem::path> desktop_dir();

}  // namespace brivane::platform
