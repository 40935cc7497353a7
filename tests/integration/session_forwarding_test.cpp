// Device requests whose answer comes before the device has finished its
// upload, through the whole chain: device, node port, SSH and TLS tunnel,
// the client's bridging proxy, a target on the user's side.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "bridgeproxy/peers.h"
#include "integration/session_cloud.h"

namespace sessiontest {
namespace {

// What the target does with the upload after its early answer.
enum class AfterAnswer { Close, Hold };

TEST(SessionForwarding, AnAnswerToAnUnreadUploadReachesTheDevice) {
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  ASSERT_TRUE(client.logShows("Total up: 1 / 1")) << client.log();
  const std::vector<int> ports = client.forwardedPorts();
  ASSERT_EQ(ports.size(), 1u) << client.log();

  struct Case {
    std::string name;
    std::string targetStatus;  // "" when the target refuses the connection
    AfterAnswer after;
    std::string deviceStatus;
    std::string body;
  };
  const Case cases[] = {
      {"413 then close", "413 Payload Too Large", AfterAnswer::Close, "HTTP/1.1 413 Payload Too Large", "too large"},
      {"401 then hold", "401 Unauthorized", AfterAnswer::Hold, "HTTP/1.1 401 Unauthorized", "who are you"},
      {"connection refused", "", AfterAnswer::Close, "HTTP/1.1 502 Bad Gateway",
       "connect: Connection refused"},
  };
  const std::size_t uploadSize = 50 << 20;
  const std::string upload(uploadSize, 'u');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::HandDrivenTarget target([&](peers::Socket& s) {
      if (!s.readHead(kPatience)) return;
      s.send("HTTP/1.1 " + c.targetStatus + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
             c.body);
      if (c.after == AfterAnswer::Hold) s.waitHangUp(kPatience);
    });
    const int port = c.targetStatus.empty() ? peers::freePort() : target.port();

    peers::Socket device = peers::Socket::connectTo(ports[0]);
    ASSERT_TRUE(device.valid());
    std::thread sender([&] {
      device.send("POST http://127.0.0.1:" + std::to_string(port) + "/upload HTTP/1.1\r\nHost: target\r\n" +
                  "Content-Length: " + std::to_string(uploadSize) + "\r\n\r\n");
      device.send(upload);  // ends early once the connection closes
    });
    auto head = device.readHead(kPatience);
    std::string body;
    if (auto at = head ? head->find("\r\nContent-Length: ") : std::string::npos; at != std::string::npos) {
      body = device.readExactly(std::stoul(head->substr(at + 18)), kPatience);
    }
    ::shutdown(device.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->substr(0, head->find("\r\n")), c.deviceStatus);
    EXPECT_NE(body.find(c.body), std::string::npos) << body;
  }
  EXPECT_TRUE(client.process->Running()) << client.log();
}

}  // namespace
}  // namespace sessiontest
