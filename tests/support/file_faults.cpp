/*
 * Makes file trouble for tests: a socket file left on disk with nobody listening, and a
 * process-wide cap on file size that lasts as long as its object.
 */
#include "support/file_faults.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace brivane::testing {

void bind_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero.
  ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0)
      << path;
  ::close(fd);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // With the signal ignored, a write past the cap fails with EFBIG instead of ending the process.
  EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_action_), 0);
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
  struct rlimit capped = saved_limit_;
  // Only the soft limit drops, so the destructor may raise it again without privileges.
  capped.rlim_cur = static_cast<rlim_t>(bytes);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  // The limit goes back first, while the signal is still ignored.
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
  EXPECT_EQ(::sigaction(SIGXFSZ, &saved_action_, nullptr), 0);
}

}  // namespace brivane::testing
