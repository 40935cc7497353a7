// Device requests through a node's forwarded port into the real client's
// bridging proxy: request targets that must reach the user's host as the
// device wrote them, and one that once ended the whole client.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include "bridgeproxy/peers.h"
#include "integration/session_cloud.h"
#include "support/tcp_peers.h"
#include "support/temp_dir.h"

namespace sessiontest {
namespace {

TEST(DeviceRequests, PathAndQueryReachTheTargetByteForByte) {
  SessionCloud cloud(1);
  peers::ScriptedTarget target(
      [](const peers::Received&, peers::Socket& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const std::string host = "127.0.0.1:" + std::to_string(target.port());
  // What many HTTP clients send unencoded.
  for (const std::string pathAndQuery : {"/?a[]=1&a[]=2", "/items?filter[name]=x", "/?a=1|2", "/{x}/y", "/a^b",
                                         "/say\"hi\"", "/caf\xc3\xa9/\xe2\x82\xac?q=\xc3\xa9", "/100%/?p=%zz",
                                         "/path?", "/a`b?c=<d>"}) {
    SCOPED_TRACE(pathAndQuery);
    const std::size_t before = target.received().size();
    auto answer = deviceRequest(port,
                                "GET http://" + host + pathAndQuery + " HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: close\r\n\r\n",
                                2);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200 OK")) << answer->head;
    EXPECT_EQ(answer->body, "ok");
    const auto received = target.received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().requestLine(), "GET " + pathAndQuery + " HTTP/1.1");
  }
}

TEST(DeviceRequests, ConnectWithAPortOfThousandsOfDigitsGets502AndTheClientGoesOn) {
  SessionCloud cloud(1);
  testsupport::EchoServer echo;
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
  ASSERT_GE(device, 0);
  const std::string target = "127.0.0.1:" + std::string(28000, '9');
  testsupport::sendAll(device, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  const std::string reply = testsupport::receiveUpTo(device, 4096, 10s);
  ::close(device);
  EXPECT_EQ(reply, "HTTP/1.1 502 Bad Gateway\r\n\r\n");

  EXPECT_TRUE(client.process->Running()) << client.log();
  const std::string data = testsupport::randomBytes(64 << 10, 41);
  EXPECT_EQ(deviceConnectEcho(port, echo.port(), data), data);
}

// The loopback port of the channel's TLS tunnel, from the debug log.
int tlsListenerPort(const Client& client) {
  static const std::regex starting("Starting up channel on (\\d+)");
  std::smatch found;
  const std::string text = client.log();
  return std::regex_search(text, found, starting) ? std::stoi(found[1]) : 0;
}

// The status line of the answer to one request on a fresh device
// connection.
std::string statusLine(int port, const std::string& request) {
  const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
  if (device < 0) return "no connection";
  testsupport::sendAll(device, request);
  const std::string reply = testsupport::receiveUpTo(device, 4096, 10s);
  ::close(device);
  return reply.substr(0, reply.find("\r\n"));
}

// Targets that lead back into the session: the channel's TLS listener (a
// fresh TLS connection to the node with the session's certificate) and the
// node's forwarded port (a new SSH channel back to this client per hop).
TEST(DeviceRequests, TargetsThatLeadBackIntoTheSessionGet502) {
  SessionCloud cloud(1);
  testsupport::EchoServer echo;
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const int listener = tlsListenerPort(client);
  ASSERT_GT(listener, 0) << client.log();

  for (const int loop : {listener, port}) {
    for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST."}) {
      const std::string target = host + ":" + std::to_string(loop);
      SCOPED_TRACE(target);
      // Many in one write, as a chain would be sent: the first is refused
      // and the connection ends.
      std::string chain;
      for (int i = 0; i < 50; ++i) chain += "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
      EXPECT_EQ(statusLine(port, chain), "HTTP/1.1 502 Bad Gateway");
      EXPECT_EQ(statusLine(port, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target +
                                     "\r\nConnection: close\r\n\r\n"),
                "HTTP/1.1 502 Bad Gateway");
    }
  }

  EXPECT_TRUE(client.process->Running()) << client.log();
  const std::string data = testsupport::randomBytes(64 << 10, 43);
  EXPECT_EQ(deviceConnectEcho(port, echo.port(), data), data);
}

// With the proxy log on, a device's user information stays out of it, and
// a tunnel target with user information is not accepted at all.
TEST(DeviceRequests, ProxyLogLeavesOutTheDevicesCredentials) {
  SessionCloud cloud(1);
  testsupport::EchoServer echo;
  peers::ScriptedTarget target(
      [](const peers::Received&, peers::Socket& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  Client client(cloud, {"-f", "-l"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  const std::string host = "127.0.0.1:" + std::to_string(target.port());
  auto answer = deviceRequest(
      port, "GET http://u:S3CRETPW@" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 2);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200 OK")) << answer->head;

  const std::string tunnel = "u:S3CRETPW2@127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ(statusLine(port, "CONNECT " + tunnel + " HTTP/1.1\r\nHost: " + tunnel + "\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");

  EXPECT_TRUE(client.logShows("Sending request GET http://" + host + "/echo")) << client.log();
  const std::string log = client.log();
  EXPECT_NE(log.find("Got request /echo " + host + " GET http://" + host + "/echo"), std::string::npos) << log;
  EXPECT_EQ(log.find("S3CRETPW"), std::string::npos) << log;
}

// An upload that expects a 100 Continue, through a node: the target's
// refusal reaches the device before any of the body went out, and the
// target's own 100 brings the body whole.
TEST(DeviceRequests, AnUploadExpectingContinueSendsItsBodyOnlyOnceTheTargetAsks) {
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const std::string upload = testsupport::randomBytes(10 << 20, 47);
  testsupport::TempDir dir;
  const auto file = dir / "upload.bin";
  std::ofstream(file, std::ios::binary) << upload;
  struct Case {
    std::string firstAnswer;  // the target's, on the head
    std::string curlSays;     // status and bytes uploaded
    std::string bodyReceived;
  };
  for (const Case& c : {Case{"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0", "417 0", ""},
                        Case{"HTTP/1.1 100 Continue", "200 " + std::to_string(upload.size()), upload}}) {
    SCOPED_TRACE(c.firstAnswer);
    std::mutex lock;
    std::string received;
    peers::RunResult curl;
    {
      peers::HandDrivenTarget target([&](peers::Socket& connection) {
        auto head = connection.readHead(kPatience);
        if (!head) return;
        connection.send(c.firstAnswer + "\r\n\r\n");
        std::string body;
        if (c.firstAnswer.starts_with("HTTP/1.1 100")) {
          body = connection.readExactly(upload.size(), kPatience);
          connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        } else {
          body = connection.pending() + connection.readToEnd(kPatience);
        }
        std::lock_guard guard(lock);
        received = std::move(body);
      });
      curl = peers::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_upload}", "--max-time", "30",
                         "--expect100-timeout", "20", "-x", "127.0.0.1:" + std::to_string(port), "-H",
                         "Expect: 100-continue", "--data-binary", "@" + file.string(),
                         "http://127.0.0.1:" + std::to_string(target.port()) + "/upload"},
                        40s);
    }
    EXPECT_EQ(curl.out, c.curlSays);
    std::lock_guard guard(lock);
    EXPECT_TRUE(received == c.bodyReceived) << "the target got " << received.size() << " bytes";
  }
}

// A proxy variable the forwarding client cannot read fails the device's
// request with the reason, which the device and the proxy log see: the
// user's proxy password is not in it. (0.0.0.0 is no loopback name, so the
// request is routed by the variable; it fails before any dial.)
TEST(DeviceRequests, AnUnreadableProxyVariableKeepsItsPasswordFromDevicesAndTheLog) {
  struct Variables {
    Variables() {
      setenv("HTTP_PROXY", "http://user:S3CRETPW@127.0.0.1:70000", 1);
      setenv("NO_PROXY", "localhost,127.0.0.1", 1);  // the client's own calls go direct
    }
    ~Variables() {
      unsetenv("HTTP_PROXY");
      unsetenv("NO_PROXY");
    }
  } variables;
  SessionCloud cloud(1);
  Client client(cloud, {"-f", "-l"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  auto answer = deviceRequest(port, "GET http://0.0.0.0:1/x HTTP/1.1\r\nHost: 0.0.0.0:1\r\nConnection: close\r\n\r\n", 0);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("invalid port in proxy address http://user:xxxxx@127.0.0.1:70000"), std::string::npos)
      << answer->head << "\n" << answer->body;
  EXPECT_EQ(answer->body.find("S3CRETPW"), std::string::npos) << answer->body;
  EXPECT_TRUE(client.logShows("proxy address http://user:xxxxx@")) << client.log();
  EXPECT_EQ(client.log().find("S3CRETPW"), std::string::npos) << client.log();
}

}  // namespace
}  // namespace sessiontest
