#pragma once

#include <sys/types.h>

#include <optional>

namespace brivane::platform {

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> socket_peer_uid(int fd);

// Only the same user may talk to this user's running instance.
inline bool peer_allowed(std::optional<uid_t> peer, uid_t self) {
  return peer && *peer == self;
}

}  // namespace brivane::platform
