#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "platform/unique_fd.h"

namespace brivane::platform {

// Where replace_file_with streams the new content: the temporary sibling.
class FileSink {
 public:
  // `path` names the file in the errors; it outlives the sink.
  FileSink(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {}
  // Writes all of `bytes` or fails with the system's error, naming the call and the path.
  Status write(std::string_view bytes);

 private:
  int fd_;
  const std::filesystem::path& path_;
};

// A file written at its end, as a download writes its partial file. Never written through a
// link: a symbolic or hard link, a pipe or anything else found at the name is removed and a new
// file made in its place.
class OutputFile {
 public:
  // Opens a regular file of this name for appending, or makes a new empty one.
  static Result<OutputFile> open_append(const std::filesystem::path& path);
  // Makes a new empty file in place of whatever has the name.
  static Result<OutputFile> create(const std::filesystem::path& path);

  // Writes all of `bytes` at the end or fails with the system's error.
  Status write(std::string_view bytes);
  // Forces the written data to the disk.
  Status sync();

 private:
  OutputFile(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Produces the new content; an error it returns abandons the replacement.
using ContentWriter = std::function<Status(FileSink&)>;

// Replaces `target` through a temporary sibling that is written, flushed to disk and renamed
// over it; the folder is flushed afterwards so the rename survives a crash. On any failure
// before the rename the old file is untouched and the sibling is removed. Errors of the system
// name the call and the path.
Status replace_file(const std::filesystem::path& target, std::string_view bytes);
Status replace_file_with(const std::filesystem::path& target, const ContentWriter& write);

// Writes the whole content to a new file at `path` and flushes it to disk. Never written through
// a link: whatever has the name (a link, a pipe, an older file) is removed first. A failure
// removes the part written, so no half file stays under the name.
Status write_file_flushed(const std::filesystem::path& path, const ContentWriter& write);
// Flushes a folder's entries, so that a rename in it survives a crash.
Status sync_folder(const std::filesystem::path& folder);

// Bytes available to this user on the volume that holds `path`; a path that does not exist yet
// is measured at its nearest existing ancestor.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The longest name, in bytes, that one entry in `folder` may have (pathconf's _PC_NAME_MAX). A
// folder not made yet is asked at its nearest existing ancestor; NAME_MAX stands in where the
// file system states no limit or cannot be asked.
std::size_t file_name_limit(const std::filesystem::path& folder);

// The length of the file at `path`, links followed.
Result<std::uint64_t> file_length(const std::filesystem::path& path);
// The length of the regular file at `path` that no other name shares; a symbolic or hard link,
// a folder or any other kind fails.
Result<std::uint64_t> regular_file_length(const std::filesystem::path& path);
// rename(2): replaces `to` when it exists.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
Status remove_file(const std::filesystem::path& path);
// The same, but nothing under the name is no error. A folder is not removed.
Status remove_file_if_present(const std::filesystem::path& path);

// Copies one entry without following links: a regular file's bytes and permission bits into a
// new file, a symbolic link as a new link to the same target. Fails when `to` exists.
Status copy_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// The absolute path with every link and "." or ".." resolved; the file must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The whole file's bytes, links followed. Anything but a regular file (a pipe, a device; a
// folder with EISDIR) fails at once instead of being read or waited on.
Result<std::string> read_file(const std::filesystem::path& path);
// The whole file, which must be UTF-8 text.
Result<std::string> read_text_file(const std::filesystem::path& path);

// mkdir(2): one new folder with `mode` (the umask applies). Its parent must exist, and any
// entry already under the name fails. The error names the call and the path.
Status create_folder(const std::filesystem::path& path, unsigned mode);

// Creates the folder and any missing parents; an existing folder is no error, anything else in
// the way (a file, a pipe, a dangling link) is, named with the call: "mkdir <path>: ...".
Status create_dirs(const std::filesystem::path& path);

// Whether something exists at `path`, links followed; any failure to look counts as "no".
bool path_exists(const std::filesystem::path& path);

}  // namespace brivane::platform
