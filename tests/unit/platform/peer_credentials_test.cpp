/*
 * Checks that a peer is accepted only if its user id equals the expected one, which refuses even
 * root, and that this id can be read from a connected local socket.
 */
#include "platform/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brivane::platform {
namespace {

TEST(PeerCredentialsTest, OnlyTheSameUserIsHeard) {
  EXPECT_TRUE(peer_allowed(uid_t{1000}, 1000));
  EXPECT_FALSE(peer_allowed(uid_t{0}, 1000));
  EXPECT_FALSE(peer_allowed(uid_t{1001}, 1000));
  // Credentials that cannot be read are refused too.
  EXPECT_FALSE(peer_allowed(std::nullopt, 1000));
}

TEST(PeerCredentialsTest, ReadsTheUserAtTheOtherEndOfALocalSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both ends belong to this process, so the peer is the current user.
  EXPECT_EQ(socket_peer_uid(fds[0]), getuid());
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(socket_peer_uid(-1), std::nullopt);
}

}  // namespace
}  // namespace brivane::platform
