// Uploads that expect a 100 Continue: the target, not the proxy, decides
// whether the body is sent. A refusal before its 100 reaches the device
// with none of the body sent; the target's 100 reaches the device before
// the body goes; a target that ignores the expectation still gets the
// body, after a bounded wait.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "bridgeproxy/peers.h"
#include "bridgeproxy/proxy_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace peers;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUploadSize = 10 << 20;

std::string uploadBytes() {
  std::mt19937 random(7);
  std::string bytes(kUploadSize, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// What one target connection saw.
struct Seen {
  std::mutex lock;
  std::string head;
  std::string body;
};

std::size_t contentLength(const std::string& head) {
  auto at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

TEST(BridgeproxyExpectContinue, AnAnswerBeforeTheTargetsContinueGoesOutWithNoneOfTheBodySent) {
  testsupport::TempDir dir;
  const auto file = dir / "upload.bin";
  std::ofstream(file, std::ios::binary) << uploadBytes();
  RunningProxy proxy;
  struct Case {
    std::string statusLine;
    std::string fields;
  };
  for (const Case& c : {Case{"HTTP/1.1 417 Expectation Failed", ""},
                        Case{"HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"t\"\r\n"},
                        Case{"HTTP/1.1 413 Content Too Large", ""}}) {
    SCOPED_TRACE(c.statusLine);
    Seen seen;
    RunResult curl;
    {
      HandDrivenTarget target([&](Socket& connection) {
        auto head = connection.readHead(10s);
        if (!head) return;
        connection.send(c.statusLine + "\r\n" + c.fields + "Content-Length: 2\r\n\r\nno");
        // Whatever of the body still comes, until the proxy lets go.
        std::string rest = connection.readToEnd(10s);
        std::lock_guard guard(seen.lock);
        seen.head = *head;
        seen.body = connection.pending() + rest;
      });
      // curl waits for the 100 for up to 10 s, far longer than the refusal takes.
      curl = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_upload}", "--max-time", "20",
                  "--expect100-timeout", "10", "-x", proxy.url(), "-H", "Expect: 100-continue", "--data-binary",
                  "@" + file.string(), "http://127.0.0.1:" + std::to_string(target.port()) + "/upload"});
    }
    EXPECT_EQ(curl.out, c.statusLine.substr(9, 3) + " 0");
    std::lock_guard guard(seen.lock);
    EXPECT_NE(seen.head.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << seen.head;
    EXPECT_EQ(seen.body.size(), 0u);
  }
}

// However small, a body never asked for is not waited for: the device is
// told the connection ends, and it does.
TEST(BridgeproxyExpectContinue, ARefusedSmallBodyNeverAskedForEndsTheConnection) {
  HandDrivenTarget refusing([](Socket& connection) {
    if (connection.readHead(10s)) connection.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
    connection.readToEnd(10s);
  });
  RunningProxy proxy;
  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("PUT http://127.0.0.1:" + std::to_string(refusing.port()) +
                          "/small HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1024\r\n\r\n"));
  auto head = device.readHead(10s);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 417 Expectation Failed\r\n")) << *head;
  EXPECT_NE(head->find("\r\nConnection: close\r\n"), std::string::npos) << *head;
  EXPECT_TRUE(device.closedByPeer(10s));
}

TEST(BridgeproxyExpectContinue, TheBodyFollowsTheTargetsContinueOrABoundedWaitByteForByte) {
  const std::string upload = uploadBytes();
  RunningProxy proxy;
  struct Case {
    std::string name;
    bool targetContinues;  // else it reads the body without a word
  };
  for (const Case& c : {Case{"the target asks for the body", true}, Case{"the target ignores the expectation", false}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::atomic<bool> headArrived{false};
    std::atomic<bool> mayContinue{false};
    HandDrivenTarget target([&](Socket& connection) {
      auto head = connection.readHead(10s);
      if (!head) return;
      headArrived = true;
      if (c.targetContinues) {
        for (auto end = Clock::now() + 10s; !mayContinue && Clock::now() < end;) std::this_thread::sleep_for(5ms);
        connection.send("HTTP/1.1 100 Continue\r\n\r\n");
      }
      std::string body = connection.readExactly(contentLength(*head), 20s);
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      std::lock_guard guard(seen.lock);
      seen.head = *head;
      seen.body = std::move(body);
    });
    Socket device = Socket::connectTo(proxy.port());
    const auto sent = Clock::now();
    ASSERT_TRUE(device.send("POST http://127.0.0.1:" + std::to_string(target.port()) +
                            "/upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(upload.size()) + "\r\n\r\n"));
    for (auto end = Clock::now() + 10s; !headArrived && Clock::now() < end;) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(headArrived);
    // The target has the head and has not answered: nothing for the device yet.
    EXPECT_FALSE(device.readHead(300ms));
    mayContinue = true;
    auto interim = device.readHead(10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    // Without the target's 100, the proxy waited as a client would.
    if (!c.targetContinues) {
      EXPECT_GE(Clock::now() - sent, 900ms);
    }
    ASSERT_TRUE(device.send(upload));
    auto head = device.readHead(20s);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
    EXPECT_EQ(device.readExactly(2), "ok");
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      std::lock_guard guard(seen.lock);
      if (!seen.head.empty()) break;
    }
    std::lock_guard guard(seen.lock);
    EXPECT_NE(seen.head.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << seen.head;
    EXPECT_TRUE(seen.body == upload) << "the target got " << seen.body.size() << " bytes";
  }
}

}  // namespace
