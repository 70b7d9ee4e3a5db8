#pragma once

// Reading a file piece by piece and writing a new one, for the folders above that stream files
// (digests, signature checks, copies). Every error names the call and the path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace brivane::platform {

// A file opened for reading from its start.
class FileReader {
 public:
  struct Options {
    // False: a link under the final name fails to open instead of being followed.
    bool follow_links = true;
    // True: the open never waits (a pipe under the name), which only a status check can tell.
    bool non_blocking = false;
    // True: the whole file will be read in order, so the system may read ahead.
    bool sequential = false;
  };

  static Result<FileReader> open(const std::filesystem::path& path, Options options);
  static Result<FileReader> open(const std::filesystem::path& path) { return open(path, {}); }

  // What was opened, whatever the name leads to by now.
  Result<FileStatus> status() const;
  // Up to buffer.size() bytes from where the last read ended; 0 at the end.
  Result<std::size_t> read(std::span<char> buffer);
  // Back to the start, so that the same open file is read again.
  Status rewind();

 private:
  FileReader(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// A file that did not exist before: created exclusively, never through a link under its name.
class NewFile {
 public:
  static Result<NewFile> create(const std::filesystem::path& path, unsigned mode);

  // Writes all of `bytes` after what was written before.
  Status write(std::string_view bytes);
  // Sets the last access and modification to `seconds` since 1970.
  Status set_modified(std::int64_t seconds);
  // Flushes the content to the disk and closes the file; a late write error surfaces here.
  Status finish();
  // Closes the file without waiting for the disk, for many files written in a row (an unpacked
  // archive) that are made safe together or not at all; a late write error surfaces here.
  Status close();

 private:
  NewFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Copies the bytes of the regular file `from` (links followed, as the name the user gave leads)
// into the new file `to` with `mode`, created as NewFile does and flushed to the disk. Anything
// but a regular file at `from` fails without waiting. On a failure the part written of `to` is
// removed.
Status copy_into_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                          unsigned mode);

// Gives the file `existing` the second name `name` (a hard link), never replacing anything: false
// when the name is taken. The error names the call and the new name.
Result<bool> link_new_name(const std::filesystem::path& existing,
                           const std::filesystem::path& name);

// The SHA-256 of the file's bytes as 64 lower-case hex digits, streamed: the file is never held
// in memory whole.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace brivane::platform
