/*
 * Checks that the port getFreePort returns can be bound by a new TCP socket on the loopback
 * address.
 */
#include "client/freeport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace client {
namespace {

TEST(FreePort, CanBeBoundOnLoopback) {
  const int port = getFreePort();
  ASSERT_GT(port, 0);
  // Checked before the cast to 16 bits, which would turn 65536 into 0, and binding port 0 lets the
  // system pick any free port.
  ASSERT_LT(port, 65536);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace
}  // namespace client
