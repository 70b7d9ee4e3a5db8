/*
 * Finds each folder from an environment variable first, then from a path below the home folder,
 * which itself comes from HOME or else the passwd database. The desktop folder differs: its name
 * is read from a file in the configuration folder, so that lookup needs both the home and the
 * configuration lookups. Nothing is cached, so each call reads the environment again.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace brivane::platform {
namespace fs = std::filesystem;

namespace {

// The XDG rules ignore empty and relative values.
std::optional<fs::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; the buffer then starts at 16384 bytes.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. From 16384 bytes the buffer doubles six times to 1 MiB,
    // where a further ERANGE ends the search as a failure.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 and a null result, so rc alone does not prove success.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    fs::path home(found->pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
  }
}

std::optional<fs::path> under_home_unless_set(const char* variable, const char* relative) {
  // Home is looked up only after this fails, so a set variable works even without a home folder.
  if (auto set = absolute_from_env(variable)) return set;
  auto home = profile_dir();
  if (!home) return std::nullopt;
  return *home / relative;
}

// One line of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/..." or XDG_DESKTOP_DIR="/...", with
// backslash escapes inside the quotes. Other forms are not allowed by the format and ignored.
std::optional<fs::path> parse_desktop_line(std::string_view line, const fs::path& home) {
  const auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  const auto take = [&](std::string_view prefix) {
    if (!line.starts_with(prefix)) return false;
    line.remove_prefix(prefix.size());
    return true;
  };
  skip_blanks();
  if (!take("XDG_DESKTOP_DIR")) return std::nullopt;
  skip_blanks();
  if (!take("=")) return std::nullopt;
  skip_blanks();
  if (!take("\"")) return std::nullopt;

  std::string path;
  if (take("$HOME")) {
    // The variable name must end here: "$HOME/Desk" and "$HOME" pass, "$HOMEDesk" does not.
    if (!line.starts_with('/') && !line.starts_with('"')) return std::nullopt;
    path = home.native();
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  // With home /home/u, $HOME/My\"Desk/" becomes /home/u/My"Desk: the escaped quote is kept, the
  // bare one ends the value and trailing slashes go, though a lone "/" stays.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      return fs::path(path);
    }
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    path += line[i];
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<fs::path> profile_dir() {
  if (auto home = absolute_from_env("HOME")) return home;
  return passwd_home();
}

std::optional<fs::path> local_app_data_dir() {
  return under_home_unless_set("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> roaming_app_data_dir() {
  return under_home_unless_set("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> cache_dir() {
  return under_home_unless_set("XDG_CACHE_HOME", ".cache");
}

fs::path temp_dir() {
  return absolute_from_env("TMPDIR").value_or(fs::path("/tmp"));
}

std::optional<fs::path> desktop_dir() {
  auto home = profile_dir();
  if (!home) return std::nullopt;
  std::optional<fs::path> desktop;
  if (auto config = roaming_app_data_dir()) {
    // Read whole and only when a regular file: a pipe under the name must not hold the start.
    std::istringstream file(read_file(*config / "user-dirs.dirs").value_or(""));
    // As the file is shell syntax, a later assignment wins.
    for (std::string line; std::getline(file, line);) {
      // A line that does not parse leaves the earlier value in place.
      if (auto parsed = parse_desktop_line(line, *home)) desktop = std::move(parsed);
    }
  }
  if (desktop) return desktop;
  return *home / "Desktop";
}

}  // namespace brivane::platform
