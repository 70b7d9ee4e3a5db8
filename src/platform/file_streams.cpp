/*
 * Reads and writes files through owned descriptors, keeping each path beside its descriptor so
 * that errors can name it. A NewFile is created, written and then ended with finish() or close(),
 * after which its descriptor is gone. The copy and digest functions at the end are read loops over
 * these types, running until a read returns zero bytes.
 */
#include "platform/file_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/sha256.h"
#include "platform/os_error.h"
#include "platform/stat_detail.h"

namespace brivane::platform {

namespace fs = std::filesystem;
using detail::path_call_failure;
using detail::retry_on_eintr;

Result<FileReader> FileReader::open(const fs::path& path, Options options) {
  TRY(detail::check_path_bytes(path));
  int flags = O_RDONLY | O_CLOEXEC;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  // Opening a pipe for reading then returns at once instead of waiting for a writer.
  if (options.non_blocking) flags |= O_NONBLOCK;
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) return path_call_failure("open", path);
#ifdef POSIX_FADV_SEQUENTIAL
  // Only advice: a refusal changes nothing.
  if (options.sequential) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return FileReader(UniqueFd(fd), path);
}

Result<FileStatus> FileReader::status() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return path_call_failure("fstat", path_);
  return detail::to_file_status(st);
}

// May give fewer bytes than the buffer holds; zero means the end of the file, or an empty buffer.
Result<std::size_t> FileReader::read(std::span<char> buffer) {
  const ssize_t n = retry_on_eintr([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
  if (n < 0) return path_call_failure("read", path_);
  return static_cast<std::size_t>(n);
}

Status FileReader::rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return path_call_failure("lseek", path_);
  return {};
}

Result<NewFile> NewFile::create(const fs::path& path, unsigned mode) {
  TRY(detail::check_path_bytes(path));
  const int fd = retry_on_eintr([&] {
    // O_EXCL makes an existing name an error, a dangling link included, so nothing is overwritten.
    // The process's umask can still take bits away from the mode.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  });
  if (fd < 0) return path_call_failure("create", path);
  return NewFile(UniqueFd(fd), path);
}

Status NewFile::write(std::string_view bytes) {
  // One call may accept only part: if 4 of 10 bytes go out, the next round offers the other 6.
  // After an error, the earlier part may already be in the file.
  while (!bytes.empty()) {
    const ssize_t n =
        retry_on_eintr([&] { return ::write(fd_.get(), bytes.data(), bytes.size()); });
    if (n < 0) return path_call_failure("write", path_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status NewFile::set_modified(std::int64_t seconds) {
  // The first entry is the access time and the second the modification time; both are set to the
  // same whole second.
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                    {static_cast<time_t>(seconds), 0}};
  if (::futimens(fd_.get(), times) != 0) return path_call_failure("futimens", path_);
  return {};
}

Status NewFile::finish() {
  // Syncing needs the descriptor still open, so it comes before close(), and a failure here
  // returns without reaching it.
  if (::fsync(fd_.get()) != 0) return path_call_failure("fsync", path_);
  return close();
}

Status NewFile::close() {
  // Ownership is given up before the call, so the descriptor is not closed a second time even when
  // close reports an error. For the same reason it is not retried.
  if (::close(fd_.release()) != 0) return path_call_failure("close", path_);
  return {};
}

Status copy_into_new_file(const fs::path& from, const fs::path& to, unsigned mode) {
  // Not waiting at a pipe under the name: only a regular file is copied.
  TRY_ASSIGN(FileReader in, FileReader::open(from, {.non_blocking = true, .sequential = true}));
  // Asks the open descriptor, not the path, so the answer is about the very file that will be
  // read.
  TRY_ASSIGN(const FileStatus status, in.status());
  if (status.kind != FileKind::regular)
    return fail(AppError::io("not a regular file: " + from.string()));
  // Created outside the lambda: when the target already exists, this returns before the unlink
  // below, which would otherwise delete somebody else's file.
  TRY_ASSIGN(NewFile out, NewFile::create(to, mode));
  auto copy = [&]() -> Status {
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
      TRY_ASSIGN(const std::size_t n, in.read(buffer));
      if (n == 0) return out.finish();
      TRY(out.write(std::string_view(buffer.data(), n)));
    }
  };
  Status copied = copy();
  if (!copied) ::unlink(to.c_str());
  return copied;
}

Result<bool> link_new_name(const fs::path& existing, const fs::path& name) {
  TRY(detail::check_path_bytes(existing));
  TRY(detail::check_path_bytes(name));
  // A hard link is made or refused in one step and never replaces a name: true means it was made,
  // false that the name was taken.
  if (::link(existing.c_str(), name.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return path_call_failure("link", name);
}

Result<std::string> sha256_file(const fs::path& path) {
  TRY_ASSIGN(FileReader in, FileReader::open(path, {.sequential = true}));
  Sha256 sha;
  // Small enough to stay in cache between read and digest.
  std::vector<char> buffer(std::size_t{1} << 17);
  for (;;) {
    TRY_ASSIGN(const std::size_t n, in.read(buffer));
    if (n == 0) return sha.hex_digest();
    sha.update(buffer.data(), n);
  }
}

}  // namespace brivane::platform
