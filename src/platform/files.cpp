/*
 * Opens, writes, replaces, measures and copies files and folders through POSIX calls, reporting
 * failures as Status or Result. A path is checked for bytes that would cut it short before it
 * reaches the system as a C string. New content takes one of two ways: replace_file_with fills a
 * temporary sibling and renames it over the target, while create_new_file, behind OutputFile and
 * write_file_flushed, clears the name and creates the file exclusively. Because errno carries the
 * reason for a failure, code that makes further calls before reporting saves it first and puts it
 * back.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace brivane::platform {
namespace fs = std::filesystem;
using detail::check_path_bytes;
using detail::errno_failure;
using detail::path_call_failure;
using detail::retry_on_eintr;

namespace {

// O_CLOEXEC keeps the descriptor out of programs started later. The failure is built from errno
// alone, with neither the call nor the path handed to it.
Result<UniqueFd> open_fd(const fs::path& path, int flags, mode_t mode = 0) {
  TRY(check_path_bytes(path));
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return errno_failure();
  return UniqueFd(fd);
}

// Takes the descriptor over, so it is closed on the failing paths too. The flush comes before the
// close because close alone does not wait for the disk; replace_file_with relies on this so that
// the name never moves to content still unwritten.
Status sync_and_close(UniqueFd fd, const fs::path& path) {
  if (::fsync(fd.get()) != 0) return path_call_failure("fsync", path);
  // A late write error (NFS, quota) can surface only at close.
  if (::close(fd.release()) != 0) return path_call_failure("close", path);
  return {};
}

// Links are followed, and a failed stat counts as no. The stat may overwrite errno, so create_dirs
// keeps its own copy.
bool is_folder(const fs::path& path) {
  if (detail::holds_nul(path.native())) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status FileSink::write(std::string_view bytes) {
  // The system may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // remaining 6. Empty input makes no call, and a failure leaves the bytes already taken in the
  // file.
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (n < 0) return path_call_failure("write", path_);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// A new empty file at `path`, never through a link: whatever is there (a symbolic or hard link,
// a pipe, a stale file) is removed first, and the file is only ever created, not opened.
Result<UniqueFd> create_new_file(const fs::path& path, int flags) {
  TRY(check_path_bytes(path));
  // This takes away the name only, so content shared with another hard link stays there. A folder
  // under the name makes the call fail and ends here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return detail::path_call_failure("remove", path);
  // With O_EXCL the open fails if something has taken the name since the unlink, even a dangling
  // link. The umask narrows 0666.
  const int fd = retry_on_eintr([&] {
    return ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (fd < 0) return detail::path_call_failure("create", path);
  return UniqueFd(fd);
}

// Whether the open file is a regular file that no other name shares.
bool is_own_regular_file(int fd) {
  // Asks the descriptor and not the name, so the answer is about the very file that would be
  // written.
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

Result<OutputFile> OutputFile::open_append(const fs::path& path) {
  TRY(check_path_bytes(path));
  // Not blocking, so that a pipe placed at the name cannot hold the open.
  const int fd = retry_on_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  UniqueFd file(fd);
  if (file.valid() && is_own_regular_file(file.get())) {
    // Only the O_NONBLOCK bit is cleared for the writes that follow; the flags are read first so
    // that O_APPEND stays set.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return detail::path_call_failure("open", path);
    return OutputFile(std::move(file), path);
  }
  // A symbolic link ends the open with ELOOP, a pipe without a reader with ENXIO.
  if (!file.valid() && errno != ENOENT && errno != ELOOP && errno != ENXIO)
    return detail::path_call_failure("open", path);
  // Reached when the name is free or holds something that must not be written to. A file with two
  // hard links, for instance, opens well but has a link count of 2: it is closed here, its name
  // goes to a new empty file, and the other name keeps the old content. A folder has already
  // failed above with EISDIR.
  file.reset();
  TRY_ASSIGN(UniqueFd created, create_new_file(path, O_APPEND));
  return OutputFile(std::move(created), path);
}

Result<OutputFile> OutputFile::create(const fs::path& path) {
  TRY(check_path_bytes(path));
  TRY_ASSIGN(UniqueFd created, create_new_file(path, 0));
  return OutputFile(std::move(created), path);
}

Status OutputFile::write(std::string_view bytes) {
  // The sink only borrows the descriptor and path_ for this call; closing stays with fd_.
  FileSink sink(fd_.get(), path_);
  return sink.write(bytes);
}

Status OutputFile::sync() {
  if (::fsync(fd_.get()) != 0) return path_call_failure("fsync", path_);
  return {};
}

Result<std::uint64_t> file_length(const fs::path& path) {
  TRY(check_path_bytes(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return detail::path_call_failure("stat", path);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> regular_file_length(const fs::path& path) {
  TRY(check_path_bytes(path));
  struct stat st;
  // lstat looks at the name itself, so a symbolic link fails the next check instead of being
  // measured at its target.
  if (::lstat(path.c_str(), &st) != 0) return detail::path_call_failure("stat", path);
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file: " + path.string()));
  if (st.st_nlink != 1) return fail(AppError::io("a file with other names: " + path.string()));
  return static_cast<std::uint64_t>(st.st_size);
}

// Nothing is flushed here; a caller whose rename must survive a crash calls sync_folder
// afterwards. The two paths must be on one file system, as rename(2) does not copy.
Status rename_file(const fs::path& from, const fs::path& to) {
  TRY(check_path_bytes(from));
  TRY(check_path_bytes(to));
  if (::rename(from.c_str(), to.c_str()) != 0) return detail::path_call_failure("rename", from);
  return {};
}

Status remove_file(const fs::path& path) {
  TRY(check_path_bytes(path));
  if (::unlink(path.c_str()) != 0) return detail::path_call_failure("remove", path);
  return {};
}

Status remove_file_if_present(const fs::path& path) {
  TRY(check_path_bytes(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return detail::path_call_failure("remove", path);
  return {};
}

Status replace_file(const fs::path& target, std::string_view bytes) {
  return replace_file_with(target, [bytes](FileSink& sink) { return sink.write(bytes); });
}

Status replace_file_with(const fs::path& target, const ContentWriter& write) {
  // Checked before the temporary sibling is named: cut short, its clean-up would remove
  // another file.
  TRY(check_path_bytes(target));
  // A bare name such as "a.txt" has no parent path, so the current folder is the one to flush.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The sibling sits beside the target because a rename cannot cross file systems. Its suffix adds
  // to the length of the name, which counts against the folder's limit.
  fs::path temp = target;
  temp += ".tmp-" + new_uuid_v4();

  const int fd_number = retry_on_eintr(
      [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  // This return comes before the guard exists, so a name this call did not create is never
  // removed.
  if (fd_number < 0) return path_call_failure("create", temp);
  UniqueFd fd(fd_number);
  // Until the rename succeeds, every exit removes the sibling.
  auto remove_temp = [](const fs::path* p) { ::unlink(p->c_str()); };
  std::unique_ptr<const fs::path, decltype(remove_temp)> temp_guard(&temp, remove_temp);

  FileSink sink(fd.get(), temp);
  TRY(write(sink));
  TRY(sync_and_close(std::move(fd), temp));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Copied at once, since building the message may change errno.
    const int err = errno;
    return fail(AppError::io("rename " + temp.string() + " to " + target.string() + ": " +
                             AppError::io_errno(err).text()));
  }
  // The sibling's name is gone after the rename, so the guard has nothing left to remove. An error
  // from the folder flush arrives when the target already holds the new content.
  temp_guard.release();
  return sync_folder(folder);
}

Status write_file_flushed(const fs::path& path, const ContentWriter& write) {
  // The older file goes before the writer runs, so a failing writer leaves nothing under the name.
  // Use replace_file_with where the old content must survive a failure.
  TRY_ASSIGN(UniqueFd fd, create_new_file(path, 0));
  // The inner function gathers the exits of both TRY and the close into one Status, so the
  // clean-up below stands in one place.
  auto written = [&]() -> Status {
    FileSink sink(fd.get(), path);
    TRY(write(sink));
    return sync_and_close(std::move(fd), path);
  }();
  // A full volume or a failing writer leaves no half file behind. Made above by this call, the
  // name is still this file's own.
  if (!written) ::unlink(path.c_str());
  return written;
}

Status sync_folder(const fs::path& folder) {
  TRY(check_path_bytes(folder));
  // A rename changes the folder's entries and not the file, so the folder itself is opened and
  // flushed.
  UniqueFd fd(
      retry_on_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return path_call_failure("open", folder);
  // Some file systems cannot flush a folder; the rename has still happened.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return path_call_failure("fsync", folder);
  return {};
}

Result<std::uint64_t> free_space(const fs::path& path) {
  TRY(check_path_bytes(path));
  fs::path probe = path.empty() ? fs::path(".") : path;
  struct statvfs st;
  // Climbs one level per missing name: for "x/y" with neither made, it asks "x/y", then "x", then
  // ".". The climb ends with an error on any reason but ENOENT, or where the parent is the probe
  // itself, as with "/" and ".".
  while (::statvfs(probe.c_str(), &st) != 0) {
    const int err = errno;
    fs::path parent = probe.parent_path();
    if (parent.empty()) parent = ".";
    if (err != ENOENT || parent == probe) {
      errno = err;
      return path_call_failure("statvfs", probe);
    }
    probe = std::move(parent);
  }
  // The count is in units of f_frsize: 1000 free blocks of 4096 bytes give 4096000. Widening first
  // keeps the product in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::size_t file_name_limit(const fs::path& folder) {
  if (detail::holds_nul(folder.native())) return NAME_MAX;
  fs::path probe = folder.empty() ? fs::path(".") : folder;
  for (;;) {
    // pathconf returns -1 both for "no limit" and for an error, and sets errno only for the error.
    // Clearing it first keeps an old ENOENT from sending the loop upwards.
    errno = 0;
    const long limit = ::pathconf(probe.c_str(), _PC_NAME_MAX);
    if (limit > 0) return static_cast<std::size_t>(limit);
    fs::path parent = probe.parent_path();
    if (parent.empty()) parent = ".";
    if (limit == 0 || errno != ENOENT || parent == probe) return NAME_MAX;
    probe = std::move(parent);
  }
}

Status copy_entry(const fs::path& from, const fs::path& to) {
  TRY(check_path_bytes(from));
  TRY(check_path_bytes(to));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(from, ec);
  if (!ec) {
    if (fs::is_symlink(status))
      fs::copy_symlink(from, to, ec);
    else if (fs::is_regular_file(status))
      fs::copy_file(from, to, fs::copy_options::none, ec);
    else
      ec = std::make_error_code(std::errc::not_supported);
  }
  if (ec)
    return fail(
        AppError::io("copy " + from.string() + ": " + AppError::io_errno(ec.value()).text()));
  return {};
}

Result<fs::path> canonical_path(const fs::path& path) {
  TRY(check_path_bytes(path));
  // With a null second argument realpath allocates the result with malloc, so it must go back
  // through free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return errno_failure();
  return fs::path(resolved.get());
}

Result<std::string> read_file(const fs::path& path) {
  // Not blocking, so that a pipe placed at the name cannot hold the open; only a regular file
  // is read.
  TRY_ASSIGN(UniqueFd fd, open_fd(path, O_RDONLY | O_NONBLOCK));
  std::string bytes;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return detail::path_call_failure("fstat", path);
  if (S_ISDIR(st.st_mode)) return fail(AppError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file: " + path.string()));
  // The size is only a hint that spares reallocations. The loop below reads until 0 comes back, so
  // a file that grows meanwhile or reports size 0 is still read to its end.
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return errno_failure();
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

Result<std::string> read_text_file(const fs::path& path) {
  TRY_ASSIGN(std::string bytes, read_file(path));
  if (!is_valid_utf8(bytes)) return fail(AppError::io("stream did not contain valid UTF-8"));
  return bytes;
}

Status create_folder(const fs::path& path, unsigned mode) {
  TRY(check_path_bytes(path));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0)
    return detail::path_call_failure("mkdir", path);
  return {};
}

Status create_dirs(const fs::path& path) {
  TRY(check_path_bytes(path));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Kept because the recursion and is_folder make calls of their own. For "a/b/" the parent is
  // "a/b": the recursion makes it, the second mkdir then fails with EEXIST, and is_folder turns
  // that into success.
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      TRY(create_dirs(parent));
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Existing folders (also ones made meanwhile by someone else) are what was asked for.
  if (is_folder(path)) return {};
  errno = err;
  return path_call_failure("mkdir", path);
}

bool path_exists(const fs::path& path) {
  if (detail::holds_nul(path.native())) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace brivane::platform
