#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace brivane::platform {

namespace fs = std::filesystem;
using detail::path_call_failure;
using detail::retry_on_eintr;

namespace {

// The names in the open folder `fd`, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int fd, const fs::path& shown) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return path_call_failure("open", shown);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return path_call_failure("opendir", shown);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    return path_call_failure("readdir", shown);
  }
  return names;
}

// Removes everything inside the open folder `fd` (shown in errors as `shown`), each entry
// looked at and removed relative to `fd`, so that a link swapped in for a folder on the way is
// removed itself and never followed.
Status empty_folder(int fd, const fs::path& shown) {
  TRY_ASSIGN(const std::vector<std::string> names, folder_names(fd, shown));
  for (const std::string& name : names) {
    const fs::path child = shown / name;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return path_call_failure("lstat", child);
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd inner(retry_on_eintr([&] {
        return ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }));
      if (!inner.valid()) return path_call_failure("open", child);
      TRY(empty_folder(inner.get(), child));
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return path_call_failure("remove", child);
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return path_call_failure("remove", child);
    }
  }
  return {};
}

}  // namespace

Status remove_tree(const fs::path& path) {
  TRY(detail::check_path_bytes(path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return path_call_failure("lstat", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path_call_failure("remove", path);
    return {};
  }
  UniqueFd fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    // Replaced by something else since the look: start again with what is there now.
    if (errno == ELOOP || errno == ENOTDIR) return remove_tree(path);
    if (errno == ENOENT) return {};
    return path_call_failure("open", path);
  }
  TRY(empty_folder(fd.get(), path));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return path_call_failure("remove", path);
  return {};
}

Status remove_entries(const fs::path& folder, const EntryPick& pick) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail(AppError::io("list " + folder.string() + ": " + ec.message()));
  // Listed whole first: removing while listing may skip or repeat entries.
  std::vector<std::pair<fs::path, fs::file_type>> chosen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io("list " + folder.string() + ": " + ec.message()));
    std::error_code kind_ec;
    const fs::file_type kind = it->symlink_status(kind_ec).type();
    if (pick(it->path().filename(), kind)) chosen.emplace_back(it->path(), kind);
  }
  Status first;
  for (const auto& [path, kind] : chosen) {
    Status removed =
        kind == fs::file_type::directory ? remove_tree(path) : remove_file_if_present(path);
    if (!removed && first) first = std::move(removed);
  }
  return first;
}

Result<fs::path> create_private_folder(const fs::path& parent, std::string_view prefix) {
  const fs::path shown = parent / (std::string(prefix) + "XXXXXX");
  TRY(detail::check_path_bytes(shown));
  std::string pattern = shown.string();
  // mkdtemp makes the folder with mode 0700 under a name that did not exist.
  if (::mkdtemp(pattern.data()) == nullptr) return path_call_failure("mkdtemp", shown);
  return fs::path(pattern);
}

std::string system_reason(const AppError& error) {
  // The system's texts hold no ": ", a path may.
  const std::string& text = error.text();
  const std::size_t colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

Status ensure_private_folder(const fs::path& path) {
  TRY(detail::check_path_bytes(path));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return path_call_failure("mkdir", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return path_call_failure("lstat", path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(AppError::io("not a private folder of this user: " + path.string()));
  return {};
}

}  // namespace brivane::platform
