// The proxy program itself, run with few descriptors allowed: a CONNECT
// loop back into the proxy, and more connections than it can hold.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "bridgeproxy/peers.h"
#include "support/child_process.h"

namespace {

using namespace peers;

// vantrel-bridgeproxy on a free loopback port with at most `descriptors`
// open descriptors, and the given extra arguments; stopped with the object.
class LimitedProxy {
 public:
  explicit LimitedProxy(int descriptors, const std::string& arguments = "")
      : process_({.arguments = {"sh", "-c",
                                "ulimit -n " + std::to_string(descriptors) +
                                    " && exec \"$0\" --listen 127.0.0.1:0 --threads 1 " + arguments,
                                testsupport::buildPath("src/bridgeproxy/vantrel-bridgeproxy")},
                  .program = {},
                  .environment = {},
                  .errorPath = {}}) {
    const std::string prefix = "listening on 127.0.0.1:";
    if (auto line = process_.FirstLine(10s); line && line->starts_with(prefix)) port_ = std::stoi(line->substr(prefix.size()));
  }
  int port() const { return port_; }
  bool running() { return !process_.Wait(0ms); }

 private:
  testsupport::ChildProcess process_;
  int port_ = 0;
};

// Whether a tunnel through the proxy opens and carries bytes.
bool tunnels(int proxyPort) {
  Listener target;
  Socket client = Socket::connectTo(proxyPort, 2s);
  if (!client.valid() || !client.send(connectHead(local(target.port())))) return false;
  if (client.readExactly(kEstablished.size(), 2s) != kEstablished) return false;
  Socket server = target.accept(2s);
  return server.valid() && client.send("ping") && server.readExactly(4, 2s) == "ping";
}

TEST(BridgeproxyDescriptorLimit, ConnectLoopBackIntoTheProxyEndsAtOnce) {
  LimitedProxy proxy(1024);
  ASSERT_GT(proxy.port(), 0);
  // One write of many CONNECTs to the proxy's own port: were the first one
  // tunnelled back into the proxy, the next would be, and so on.
  std::string loop;
  for (int i = 0; i < 1000; ++i) loop += connectHead(local(proxy.port()));
  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.valid());
  const timeval sendLimit{10, 0};
  ::setsockopt(device.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  std::thread writer([&] { (void)device.send(loop); });  // the proxy closes before reading it all
  const std::string reply = device.readToEnd();
  EXPECT_TRUE(reply == kBadGateway) << reply.substr(0, 100);
  writer.join();
  EXPECT_TRUE(tunnels(proxy.port()));
  EXPECT_TRUE(proxy.running());
}

// The sanitized build checks an object's dynamic type after testing,
// through a pipe, that its memory can be read; a process out of descriptors
// cannot open the pipe, so the check reports a fault that is not there and
// ends the process.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(BridgeproxyDescriptorLimit, BeyondItsDescriptorsConnectionsAreClosedAndServingResumes) {
  if (kSanitized) GTEST_SKIP() << "a sanitized process cannot run out of descriptors and go on";
  LimitedProxy proxy(64);
  ASSERT_GT(proxy.port(), 0);
  // More idle connections than the proxy has descriptors: the ones it
  // cannot hold are accepted and closed rather than left waiting.
  std::vector<Socket> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(Socket::connectTo(proxy.port()));
    ASSERT_TRUE(held.back().valid());
  }
  EXPECT_TRUE(held.back().closedByPeer(10s));
  held.clear();
  EXPECT_TRUE(testsupport::eventually([&] { return tunnels(proxy.port()); }, 10s));
  EXPECT_TRUE(proxy.running());
}

TEST(BridgeproxyDescriptorLimit, SlowHeadsHoldingEveryDescriptorAreCutAndServingResumes) {
  if (kSanitized) GTEST_SKIP() << "a sanitized process cannot run out of descriptors and go on";
  LimitedProxy proxy(64, "--head-time 1000");
  ASSERT_GT(proxy.port(), 0);
  // More devices than the proxy has descriptors, each sending half a head
  // and then nothing: the proxy holds all it can, and no one else gets in
  // until their time is up.
  std::vector<Socket> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(Socket::connectTo(proxy.port()));
    ASSERT_TRUE(slow.back().valid());
    ASSERT_TRUE(slow.back().send("GET http://127.0.0.1/ HTTP/1.1\r\nHo"));
  }
  EXPECT_TRUE(testsupport::eventually([&] { return tunnels(proxy.port()); }, 20s));
  int timedOut = 0;
  for (Socket& device : slow) {
    if (device.readToEnd(5s).starts_with("HTTP/1.1 408 Request Timeout\r\n")) ++timedOut;
  }
  EXPECT_GT(timedOut, 0);  // the ones held were told why, the others shed unread
  EXPECT_TRUE(proxy.running());
}

}  // namespace
