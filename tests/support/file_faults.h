#pragma once

// What tests put in a file's way: a socket under a name, a cap on the size of written files.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>

namespace brivane::testing {

// A socket bound at `path`, as a local server leaves one behind: the entry stays, nothing
// listens.
void bind_socket(const std::filesystem::path& path);

// Caps the size of every file this process writes (RLIMIT_FSIZE), so that a write past the cap
// fails with EFBIG as a write to a full volume fails with ENOSPC; SIGXFSZ is ignored meanwhile
// instead of ending the process. Both are put back when the object goes away.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::uint64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit saved_limit_ {};
  struct sigaction saved_action_ {};
};

}  // namespace brivane::testing
