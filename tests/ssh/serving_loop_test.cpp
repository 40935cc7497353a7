// The serving loop steps only the channels that have events: through a real
// libssh session to the dev cloud's node, every channel must still be
// served, whatever the others do meanwhile.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/tcp_peers.h"
#include "tunnel_fixture.h"

namespace {

using namespace std::chrono_literals;
using sshtest::TunnelRun;

class ServingLoop : public ::testing::Test, public sshtest::NodeFixture {
 protected:
  uint16_t remotePort = static_cast<uint16_t>(sshtest::unusedPort());

  // Devices that each had one byte echoed, so their channels are open.
  std::vector<int> openEchoed(int count) {
    std::vector<int> devices;
    for (int i = 0; i < count; ++i) {
      const int device = testsupport::dialLoopback(remotePort);
      EXPECT_GE(device, 0);
      if (device < 0) break;
      devices.push_back(device);
      testsupport::sendAll(device, "o");
    }
    for (const int device : devices) EXPECT_EQ(testsupport::receiveUpTo(device, 1, 10s), "o");
    return devices;
  }

  // A device sends `size` bytes and reads them back, `pause` after each
  // piece it reads (a slow reader holds the node's window shut).
  void expectEcho(std::size_t size, unsigned seed, std::chrono::milliseconds pause = 0ms) {
    const std::string payload = testsupport::randomBytes(size, seed);
    const int device = testsupport::dialLoopback(remotePort);
    ASSERT_GE(device, 0);
    std::thread writer([&] { testsupport::sendAll(device, payload); });
    std::string received;
    while (received.size() < payload.size()) {
      const std::string piece = testsupport::receiveUpTo(device, std::min<std::size_t>(16 << 10, payload.size() - received.size()), 10s);
      if (piece.empty()) break;
      received += piece;
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
    writer.join();
    ::close(device);
    EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size() << " bytes";
  }
};

TEST_F(ServingLoop, EveryChannelIsServedWhateverTheOthersDo) {
  testsupport::EchoServer echo;
  TunnelRun run(Tunnel(echo.port(), remotePort));
  run.Start(*logger);
  ASSERT_TRUE(run.WaitFor(1).has_value()) << Log();
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));

  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // runs beside two busy channels
  };
  const std::vector<Case> cases = {
      {"many idle channels stay served beside busy ones",
       [&] {
         const std::vector<int> idle = openEchoed(300);
         std::this_thread::sleep_for(300ms);  // idle while the busy ones move
         for (const int device : idle) testsupport::sendAll(device, "i");
         for (const int device : idle) EXPECT_EQ(testsupport::receiveUpTo(device, 1, 10s), "i");
         for (const int device : idle) ::close(device);
       }},
      {"channels open and close while others are busy",
       [&] {
         for (int i = 0; i < 60; ++i) {
           if (i % 3 == 0) {
             // Gone before its answer: its pump ends alone.
             const int device = testsupport::dialLoopback(remotePort);
             ASSERT_GE(device, 0);
             testsupport::sendAll(device, "gone");
             ::close(device);
           } else {
             expectEcho(static_cast<std::size_t>(1000 + 97 * i), 100 + static_cast<unsigned>(i));
           }
         }
       }},
      {"news for one channel arrives while others step and write",
       [&] {
         // Bulk both ways on many channels at once: data, EOFs and CLOSEs
         // for one channel are read inside the libssh calls of another's step.
         std::vector<std::thread> bulk;
         for (unsigned i = 0; i < 12; ++i) bulk.emplace_back([&, i] { expectEcho(std::size_t{512} << 10, 200 + i); });
         for (auto& t : bulk) t.join();
       }},
      {"a slow reader's channel waits for the window and resumes",
       [&] { expectEcho(std::size_t{3} << 20, 300, 2ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread busy1([&] { expectEcho(std::size_t{4} << 20, 1); });
    std::thread busy2([&] { expectEcho(std::size_t{4} << 20, 2); });
    c.meanwhile();
    busy1.join();
    busy2.join();
    // Whatever happened, a fresh channel is served at once.
    expectEcho(100, 3);
  }
  EXPECT_EQ(run.Outcomes().size(), 1u) << Log();
  node->Stop();
  ASSERT_TRUE(run.WaitFor(2).has_value());
}

}  // namespace
