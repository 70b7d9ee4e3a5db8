/*
 * Asks the kernel, through SO_PEERCRED, for a socket peer's user id.
 */
#include "platform/peer_credentials.h"

#include <sys/socket.h>

namespace brivane::platform {

std::optional<uid_t> socket_peer_uid(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  // On failure the empty result makes peer_allowed refuse.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace brivane::platform
