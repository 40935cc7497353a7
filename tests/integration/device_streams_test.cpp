// Streams that devices hold open through a node's forwarded port into the
// real client: a protocol switch, many connections at once, and connections
// one side abandons halfway while others go on.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridgeproxy/peers.h"
#include "integration/session_cloud.h"
#include "ssh/channel_pump.h"
#include "support/tcp_peers.h"

namespace sessiontest {
namespace {

std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The client's descriptors once a tunnel through the node port has carried
// bytes both ways, so that everything a first connection sets up is in
// place; 0 when that tunnel failed.
std::size_t descriptorsOnceServing(Client& client, int port) {
  testsupport::EchoServer echo;
  const std::string data = testsupport::randomBytes(4 << 10, 3);
  if (deviceConnectEcho(port, echo.port(), data) != data) return 0;
  return openDescriptors(client.process->pid());
}

// The dev node's pumps run in this process: with this, each closes a
// channel whose device has ended its side once the answer has stayed
// silent for a second (the bound is minutes long otherwise), as a node
// closes a channel whose device it finds gone. What a device that left a
// silent target costs the client then shows within the test's patience.
struct NodeLetsSilentChannelsGo {
  NodeLetsSilentChannelsGo() { reversessh::setSilentAfterEndForTests(1s); }
  ~NodeLetsSilentChannelsGo() { reversessh::setSilentAfterEndForTests(2min); }
};

// Reads a head up to its blank line; what follows it is left in `rest`.
std::string readHead(int fd, std::string& rest) {
  std::string data;
  std::size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    std::string more = testsupport::receiveUpTo(fd, 1, kPatience);
    if (more.empty()) return data;
    data += more;
  }
  rest = data.substr(end + 4);
  return data.substr(0, end + 4);
}

// Answers any request with 101 and `first` in the same write, then echoes
// every byte (those the device sent behind its head first) until it closes.
void switchAndEcho(peers::Socket& s, const std::string& first) {
  if (!s.readHead(kPatience)) return;
  if (!s.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" + first)) return;
  if (!s.pending().empty() && !s.send(s.pending())) return;
  std::string buffer(64 * 1024, '\0');
  for (ssize_t n; (n = ::recv(s.fd(), buffer.data(), buffer.size(), 0)) > 0;) {
    if (!s.send(buffer.substr(0, static_cast<std::size_t>(n)))) return;
  }
}

TEST(DeviceStreams, SwitchedProtocolCarriesBytesBothWaysUnchanged) {
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  struct Case {
    std::string name;
    std::string targetFirst;  // sent by the target in the write of its 101
    std::string deviceFirst;  // sent by the device in the write of its request
    std::size_t payload;      // echoed after the switch
  };
  const Case cases[] = {
      {"echo after the switch", "", "", 3 << 20},
      {"target speaks first", "server hello", "", 64 << 10},
      {"device speaks first", "", "client hello", 64 << 10},
      {"both speak first, one byte after", "server hello", "client hello", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::HandDrivenTarget target([&](peers::Socket& s) { switchAndEcho(s, c.targetFirst); });
    const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(device, 0);
    const std::string host = "127.0.0.1:" + std::to_string(target.port());
    testsupport::sendAll(device, "GET http://" + host + "/stream HTTP/1.1\r\nHost: " + host +
                                     "\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" + c.deviceFirst);
    std::string rest;
    const std::string head = readHead(device, rest);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    EXPECT_NE(head.find("Upgrade: echo\r\n"), std::string::npos) << head;

    const std::string payload = testsupport::randomBytes(c.payload, static_cast<unsigned>(c.payload));
    const std::string expected = c.targetFirst + c.deviceFirst + payload;
    std::thread writer([&] { testsupport::sendAll(device, payload); });
    rest += testsupport::receiveUpTo(device, expected.size() - std::min(rest.size(), expected.size()), 10s);
    writer.join();
    ::close(device);
    EXPECT_EQ(rest.size(), expected.size());
    EXPECT_TRUE(rest == expected) << "bytes differ";
  }
  EXPECT_TRUE(client.process->Running()) << client.log();
}

// GET /bytes/N: N bytes made from N.
std::string bytesFor(std::size_t size) { return testsupport::randomBytes(size, static_cast<unsigned>(size)); }

TEST(DeviceStreams, HundredConcurrentConnectionsAllCompleteByteExact) {
  SessionCloud cloud(1);
  peers::ScriptedTarget web([](const peers::Received& request, peers::Socket& c) {
    const std::string line = request.requestLine();
    const std::size_t size = std::stoul(line.substr(line.find("/bytes/") + 7));
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n" +
           bytesFor(size));
    c.close();
  });
  testsupport::EchoServer echo;
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  constexpr int kConnections = 100;
  // Even: a GET of a body from empty to near 1 MiB; odd: a CONNECT tunnel
  // carrying up to 256 KiB each way.
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> devices;
  for (int i = 0; i < kConnections; ++i) {
    devices.emplace_back([&, i] {
      const auto n = static_cast<std::size_t>(i);
      if (i % 2 == 0) {
        const std::size_t size = n == 0 ? 0 : (n * 97'003) % (1 << 20);
        const std::string host = "127.0.0.1:" + std::to_string(web.port());
        auto answer = deviceRequest(port,
                                    "GET http://" + host + "/bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: " +
                                        host + "\r\nConnection: close\r\n\r\n",
                                    size);
        if (!answer || !answer->head.starts_with("HTTP/1.1 200 ")) {
          failures[n] = "GET " + std::to_string(size) + ": " + (answer ? answer->head : "no answer");
        } else if (answer->body != bytesFor(size)) {
          failures[n] = "GET " + std::to_string(size) + ": body of " + std::to_string(answer->body.size());
        }
      } else {
        const std::string data = testsupport::randomBytes(1 + (n * 13'001) % (256 << 10), static_cast<unsigned>(n));
        auto echoed = deviceConnectEcho(port, echo.port(), data);
        if (!echoed || *echoed != data) {
          failures[n] = "CONNECT " + std::to_string(data.size()) + ": " +
                        (echoed ? std::to_string(echoed->size()) + " bytes back" : "not opened");
        }
      }
    });
  }
  for (auto& device : devices) device.join();
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(failures[i], "") << "connection " << i;
  EXPECT_EQ(web.connectionsAccepted(), kConnections / 2);
  EXPECT_TRUE(client.process->Running()) << client.log();
}

// A connection one side drops halfway through a large body: its other side
// is let go, a tunnel open alongside goes on, and the client holds no more
// descriptors than before.
TEST(DeviceStreams, AConnectionAbandonedHalfwayEndsAloneAndLeavesNothingOpen) {
  // A device's close reaches the node as an end of stream only: the node
  // tells it from a half-close once the answer stays silent.
  NodeLetsSilentChannelsGo nodeBound;
  SessionCloud cloud(1);
  testsupport::EchoServer echo;
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  enum class Quits { DeviceMidDownload, TargetMidUpload, DeviceBeforeTheAnswer, DeviceAfterStartingANextRequest };
  struct Case {
    std::string name;
    Quits quits;
  };
  const std::size_t declared = std::size_t{1} << 30;  // far more than either side moves
  const std::string chunk = testsupport::randomBytes(256 << 10, 5);
  for (const Case& c : {Case{"device closes mid-download", Quits::DeviceMidDownload},
                        Case{"target closes mid-upload", Quits::TargetMidUpload},
                        Case{"device closes while the target keeps silent", Quits::DeviceBeforeTheAnswer},
                        Case{"device starts a next request, then closes, while the target keeps silent",
                             Quits::DeviceAfterStartingANextRequest}}) {
    SCOPED_TRACE(c.name);
    // Open alongside for the whole case.
    const int bystander = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(bystander, 0);
    testsupport::sendAll(bystander, peers::connectHead(peers::local(echo.port())));
    std::string rest;
    ASSERT_TRUE(readHead(bystander, rest).starts_with("HTTP/1.")) << client.log();
    testsupport::sendAll(bystander, "before");
    ASSERT_EQ(testsupport::receiveUpTo(bystander, 6, kPatience), "before");
    const std::size_t descriptorsBefore = openDescriptors(client.process->pid());

    std::atomic<bool> targetLetGo{false};
    peers::HandDrivenTarget target([&](peers::Socket& s) {
      if (!s.readHead(kPatience)) return;
      if (c.quits == Quits::DeviceMidDownload) {
        s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
        while (s.send(chunk)) {
        }
        targetLetGo = true;  // the proxy closed its side
      } else if (c.quits == Quits::TargetMidUpload) {
        s.readExactly(4 << 20, kPatience);
        ::shutdown(s.fd(), SHUT_RDWR);
      } else {  // the device quits before any answer
        char byte = 0;
        pollfd wait{s.fd(), POLLIN, 0};
        // Never answers; the proxy closing its side is what ends this.
        if (::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1 &&
            ::recv(s.fd(), &byte, 1, 0) == 0) {
          targetLetGo = true;
        }
      }
    });
    const std::string host = peers::local(target.port());
    const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(device, 0);
    if (c.quits == Quits::DeviceMidDownload) {
      testsupport::sendAll(device, "GET http://" + host + "/large HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      EXPECT_EQ(testsupport::receiveUpTo(device, 8 << 20, kPatience).size(), std::size_t{8} << 20);
      ::close(device);
      EXPECT_TRUE(testsupport::eventually([&] { return targetLetGo.load(); }, kPatience));
    } else if (c.quits == Quits::DeviceBeforeTheAnswer || c.quits == Quits::DeviceAfterStartingANextRequest) {
      testsupport::sendAll(device, "GET http://" + host + "/silent HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      ASSERT_TRUE(testsupport::eventually([&] { return target.connectionsAccepted() == 1; }, kPatience));
      if (c.quits == Quits::DeviceAfterStartingANextRequest) {
        testsupport::sendAll(device, "GET http://" + host + "/next HTTP/1.1\r\n");
        std::this_thread::sleep_for(200ms);  // arrived, before the device goes
      }
      ::close(device);
      EXPECT_TRUE(testsupport::eventually([&] { return targetLetGo.load(); }, kPatience));
    } else {
      std::thread uploader([&] {
        testsupport::sendAll(device, "POST http://" + host + "/upload HTTP/1.1\r\nHost: " + host +
                                         "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
        while (testsupport::sendAll(device, chunk)) {
        }
      });
      // An answer or the end of the connection, not a stall.
      std::string reply;
      EXPECT_TRUE(testsupport::eventually(
          [&] {
            pollfd wait{device, POLLIN, 0};
            return ::poll(&wait, 1, 0) == 1;
          },
          kPatience));
      reply = testsupport::receiveUpTo(device, 4096, 2s);
      EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 5")) << reply;
      ::shutdown(device, SHUT_RDWR);
      uploader.join();
      ::close(device);
    }

    const std::string data = testsupport::randomBytes(256 << 10, 9);
    std::thread writer([&] { testsupport::sendAll(bystander, data); });
    EXPECT_TRUE(testsupport::receiveUpTo(bystander, data.size(), 10s) == data) << "the tunnel alongside broke";
    writer.join();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return openDescriptors(client.process->pid()) <= descriptorsBefore; }, kPatience))
        << openDescriptors(client.process->pid()) << " descriptors, " << descriptorsBefore << " before";
    ::close(bystander);
    ASSERT_TRUE(client.process->Running()) << client.log();
  }
  const std::string data = testsupport::randomBytes(64 << 10, 11);
  EXPECT_EQ(deviceConnectEcho(port, echo.port(), data), data);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The client's resident memory in MiB.
std::size_t residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) / 1024;
  }
  return 0;
}

// Uploads into a target that reads none of them fill what the client may
// buffer for each; once the devices give up and the target lets go, all of
// it is given back: the channels are closed at both ends, not kept with
// their data until the session ends.
TEST(DeviceStreams, UploadsAbandonedWhileTheTargetStalledLeaveNoMemoryBehind) {
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const pid_t pid = client.process->pid();
  const std::size_t before = residentMiB(pid);

  constexpr int kUploads = 16;
  std::atomic<bool> release{false};
  std::atomic<int> stalled{0};
  {
    peers::HandDrivenTarget target([&](peers::Socket& s) {
      if (!s.readHead(kPatience)) return;
      ++stalled;
      testsupport::eventually([&] { return release.load(); }, kPatience);
    });
    const std::string host = peers::local(target.port());
    const std::string chunk = testsupport::randomBytes(256 << 10, 13);
    std::vector<int> devices;
    std::vector<std::thread> uploaders;
    for (int i = 0; i < kUploads; ++i) {
      const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
      ASSERT_GE(device, 0);
      devices.push_back(device);
      uploaders.emplace_back([device, &host, &chunk] {
        testsupport::sendAll(device, "POST http://" + host + "/upload HTTP/1.1\r\nHost: " + host +
                                         "\r\nContent-Length: " + std::to_string(std::size_t{1} << 32) + "\r\n\r\n");
        while (testsupport::sendAll(device, chunk)) {
        }
      });
    }
    ASSERT_TRUE(testsupport::eventually([&] { return stalled.load() == kUploads; }, kPatience)) << stalled.load();
    // Each channel fills what the node may send ahead before the uploads stall.
    EXPECT_TRUE(testsupport::eventually([&] { return residentMiB(pid) >= before + kUploads; }, kPatience))
        << residentMiB(pid) << " MiB, " << before << " before";
    for (const int device : devices) ::shutdown(device, SHUT_RDWR);
    for (auto& uploader : uploaders) uploader.join();
    for (const int device : devices) ::close(device);
    release = true;
  }
  // The sanitized build keeps freed memory in quarantine: there resident
  // memory does not fall, whatever the client frees.
  if (!kSanitized) {
    EXPECT_TRUE(testsupport::eventually([&] { return residentMiB(pid) <= before + 16; }, kPatience))
        << residentMiB(pid) << " MiB, " << before << " before";
  }
  ASSERT_TRUE(client.process->Running()) << client.log();
}

// Targets that keep a connection open after their answer and hang up on it
// a moment later, as web servers do with idle connections: the client lets
// each go as the target closes it, whether or not a request for that
// target ever comes again.
TEST(DeviceStreams, KeptOpenConnectionsTheTargetsCloseAreLetGo) {
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const std::size_t descriptorsBefore = descriptorsOnceServing(client, port);
  ASSERT_GT(descriptorsBefore, 0u);

  constexpr int kTargets = 8;
  std::vector<std::unique_ptr<peers::HandDrivenTarget>> targets;
  for (int i = 0; i < kTargets; ++i) {
    targets.push_back(std::make_unique<peers::HandDrivenTarget>([](peers::Socket& s) {
      if (!s.readHead(kPatience)) return;
      s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      std::this_thread::sleep_for(200ms);  // idle, then closed by the target
    }));
    const std::string host = peers::local(targets.back()->port());
    const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(device, 0);
    testsupport::sendAll(device, "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string rest;
    EXPECT_TRUE(readHead(device, rest).starts_with("HTTP/1.1 200 ")) << client.log();
    ::close(device);
  }
  EXPECT_TRUE(testsupport::eventually(
      [&] { return openDescriptors(client.process->pid()) <= descriptorsBefore; }, kPatience))
      << openDescriptors(client.process->pid()) << " descriptors, " << descriptorsBefore << " before";
  ASSERT_TRUE(client.process->Running()) << client.log();
}

// Devices that end their side of CONNECT tunnels to a target that never
// speaks (as a server that waits for its client to talk first): each
// tunnel ends within the bound, and its connection to the target with it,
// however the device left, or such devices would use up the client's
// descriptors one tunnel at a time.
TEST(DeviceStreams, ConnectTunnelsToASilentTargetEndWithinTheBoundAfterTheDevice) {
  NodeLetsSilentChannelsGo nodeBound;
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const std::size_t descriptorsBefore = descriptorsOnceServing(client, port);
  ASSERT_GT(descriptorsBefore, 0u);

  enum class Leaves { Closes, HalfClosesAndStays, HalfClosesThenCloses };
  struct Case {
    std::string name;
    Leaves leaves;
  };
  constexpr int kTunnels = 40;
  std::atomic<bool> release{false};
  // Never reads, never speaks, never closes, until the test ends.
  peers::HandDrivenTarget silent(
      [&](peers::Socket&) { testsupport::eventually([&] { return release.load(); }, 2 * kPatience); });
  const std::string host = peers::local(silent.port());
  for (const Case& c : {Case{"device closes", Leaves::Closes},
                        Case{"device half-closes and stays", Leaves::HalfClosesAndStays},
                        Case{"device half-closes, then closes", Leaves::HalfClosesThenCloses}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> staying;
    for (int i = 0; i < kTunnels; ++i) {
      const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
      ASSERT_GE(device, 0);
      testsupport::sendAll(device, "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      std::string rest;
      EXPECT_NE(readHead(device, rest).find(" 200 "), std::string::npos) << client.log();
      if (c.leaves != Leaves::Closes) ::shutdown(device, SHUT_WR);
      if (c.leaves == Leaves::HalfClosesAndStays) {
        staying.push_back(device);
      } else {
        ::close(device);
      }
    }
    EXPECT_TRUE(testsupport::eventually(
        [&] { return openDescriptors(client.process->pid()) <= descriptorsBefore; }, kPatience))
        << openDescriptors(client.process->pid()) << " descriptors, " << descriptorsBefore << " before";
    // A device that stayed sees its tunnel end: an end of stream, no bytes.
    for (const int device : staying) {
      EXPECT_EQ(testsupport::receiveUpTo(device, 1, kPatience), "");
      ::close(device);
    }
  }
  release = true;
  ASSERT_TRUE(client.process->Running()) << client.log();
}

// A device that ends its sending side once its request is out still gets
// the whole answer, as TCP allows and `ssh -R` gives: the end travels to
// the target (which may answer only once it has read everything: a digest,
// an upload's verdict) and the answer travels back, in a plain request and
// inside a CONNECT tunnel alike.
TEST(DeviceStreams, ADeviceThatHalfClosesAfterSendingGetsTheWholeAnswer) {
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  struct Case {
    std::string name;
    bool tunnel;         // CONNECT, else a plain GET
    std::size_t upload;  // sent inside the tunnel before the half-close
  };
  for (const Case& c : {Case{"plain GET, then the half-close", false, 0},
                        Case{"CONNECT, 1 MiB, then the half-close", true, 1 << 20}}) {
    SCOPED_TRACE(c.name);
    const std::string upload = testsupport::randomBytes(c.upload, 23);
    // Inside the tunnel: everything it read, backwards, once it read the
    // end; for the GET a body of 256 KiB, a moment after the head (the
    // device's end arrives first).
    const std::string body = testsupport::randomBytes(256 << 10, 29);
    const std::string answer = c.tunnel ? std::string(upload.rbegin(), upload.rend())
                                        : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                              "\r\n\r\n" + body;
    std::atomic<std::size_t> received{0};
    peers::HandDrivenTarget target([&](peers::Socket& s) {
      if (!c.tunnel) {
        if (!s.readHead(kPatience)) return;
        std::this_thread::sleep_for(300ms);
        s.send(answer);
        return;
      }
      std::string got;
      std::string buffer(64 * 1024, '\0');
      for (ssize_t n; (n = ::recv(s.fd(), buffer.data(), buffer.size(), 0)) > 0;) {
        got.append(buffer.data(), static_cast<std::size_t>(n));
      }
      received = got.size();  // the device's end of stream arrived
      s.send(std::string(got.rbegin(), got.rend()));
    });
    const std::string host = peers::local(target.port());
    const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(device, 0);
    std::string got;
    if (c.tunnel) {
      testsupport::sendAll(device, "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      ASSERT_NE(readHead(device, got).find(" 200 "), std::string::npos) << client.log();
      ASSERT_TRUE(testsupport::sendAll(device, upload));
    } else {
      testsupport::sendAll(device, "GET http://" + host + "/digest HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    }
    ::shutdown(device, SHUT_WR);
    // Everything, then the end of stream: more is asked for than the answer
    // holds (the proxy's head of a plain answer is its own).
    got += testsupport::receiveUpTo(device, answer.size() + 4096, kPatience);
    ::close(device);
    if (c.tunnel) {
      EXPECT_EQ(received.load(), upload.size());
      EXPECT_EQ(got.size(), answer.size());
      EXPECT_TRUE(got == answer) << "bytes differ";
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + body)) << got.size() << " bytes";
    }
  }
  ASSERT_TRUE(client.process->Running()) << client.log();
}

// Large downloads and uploads at once through one session keep the SSH side
// writing and reading together: it must go on reading what the node sends
// while its own output waits for the tunnel, or the session stalls for good
// and a new request never gets through.
TEST(DeviceStreams, TrafficBothWaysAtOnceLeavesRoomForANewRequest) {
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  std::atomic<bool> done{false};
  const std::string chunk = testsupport::randomBytes(256 << 10, 17);
  peers::HandDrivenTarget downloads([&](peers::Socket& s) {
    if (!s.readHead(kPatience)) return;
    if (!s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::size_t{1} << 40) + "\r\n\r\n")) return;
    while (!done && s.send(chunk)) {
    }
  });
  peers::HandDrivenTarget uploads([&](peers::Socket& s) {
    std::string buffer(64 << 10, '\0');
    while (!done && ::recv(s.fd(), buffer.data(), buffer.size(), 0) > 0) {
    }
  });
  peers::HandDrivenTarget small([](peers::Socket& s) {
    if (s.readHead(kPatience)) s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });

  constexpr int kEachWay = 3;
  std::vector<int> devices;
  std::vector<std::thread> streams;
  for (int i = 0; i < 2 * kEachWay; ++i) {
    const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(device, 0);
    devices.push_back(device);
    const bool downloading = i < kEachWay;
    const std::string host = peers::local(downloading ? downloads.port() : uploads.port());
    streams.emplace_back([device, downloading, host, &chunk, &done] {
      if (downloading) {
        testsupport::sendAll(device, "GET http://" + host + "/large HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        std::string buffer(64 << 10, '\0');
        while (!done && ::recv(device, buffer.data(), buffer.size(), 0) > 0) {
        }
      } else {
        testsupport::sendAll(device, "POST http://" + host + "/upload HTTP/1.1\r\nHost: " + host +
                                         "\r\nContent-Length: " + std::to_string(std::size_t{1} << 40) + "\r\n\r\n");
        while (!done && testsupport::sendAll(device, chunk)) {
        }
      }
    });
  }
  std::this_thread::sleep_for(3s);  // every stream under way

  const int asking = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
  ASSERT_GE(asking, 0);
  const std::string host = peers::local(small.port());
  testsupport::sendAll(asking, "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  const std::string reply = testsupport::receiveUpTo(asking, 4096, 10s);
  ::close(asking);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200") && reply.ends_with("ok")) << "reply: " << reply;

  done = true;
  for (const int device : devices) ::shutdown(device, SHUT_RDWR);
  for (auto& stream : streams) stream.join();
  for (const int device : devices) ::close(device);
  ASSERT_TRUE(client.process->Running()) << client.log();
}

}  // namespace
}  // namespace sessiontest
