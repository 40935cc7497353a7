// The forwarding client against targets that behave as real servers do
// between and during requests: closing kept-open connections, answering an
// upload before reading it, switching protocols, refusing the connection.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "bridgeproxy/peers.h"
#include "bridgeproxy/proxy_fixture.h"
#include "bridgeproxy/target_pool.h"
#include "bridgeproxy/transport.h"
#include "bridgeproxy/tls_peer.h"

namespace {

using namespace peers;

struct Reply {
  std::string status;  // the status line
  std::string head;
  std::string body;
};

// Reads one reply framed by Content-Length (all the replies here are).
std::optional<Reply> readReply(Socket& device) {
  auto head = device.readHead();
  if (!head) return std::nullopt;
  Reply reply{head->substr(0, head->find("\r\n")), *head, ""};
  auto at = head->find("\r\nContent-Length: ");
  if (at != std::string::npos) reply.body = device.readExactly(std::stoul(head->substr(at + 18)));
  return reply;
}

// One request on a device connection of its own.
std::optional<Reply> ask(const RunningProxy& proxy, const std::string& request) {
  Socket device = Socket::connectTo(proxy.port());
  if (!device.send(request)) return std::nullopt;
  return readReply(device);
}

std::string okReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request in absolute form with its body framed as given ("" when none).
std::string request(const std::string& method, const std::string& url, const std::string& body, bool chunked) {
  std::string text = method + " " + url + " HTTP/1.1\r\nHost: target\r\n";
  if (body.empty()) return text + "\r\n";
  if (!chunked) return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return text + "Transfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n\r\n";
}

// One event loop: kept-open connections belong to the loop that made them,
// so with one loop every request sees the same pool.
ProxyOptions oneLoop() {
  ProxyOptions options;
  options.threads = 1;
  return options;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BridgeproxyTransport, ConnectionsTheTargetClosedWhileIdleAreNotUsed) {
  trustedCertificateDir();
  struct Case {
    bool tls;
    std::string method;
    std::string body;
    bool chunked;
  };
  const Case cases[] = {
      {false, "GET", "", false},          {false, "POST", "form=1", false}, {false, "PUT", "piece", true},
      {true, "GET", "", false},           {true, "POST", "form=1", false},  {true, "PUT", "piece", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.tls ? "https " : "http ") + c.method);
    // Each answer is followed by the close an idle timeout brings: a TLS
    // target sends close_notify and keeps the TCP connection open, a plain
    // one closes.
    std::atomic<int> idleClosed{0};
    ScriptedTarget target(
        [&](const Received& r, Socket& s) {
          s.send(okReply("got " + r.body));
          if (c.tls) {
            s.closeNotify();
          } else {
            s.close();
          }
          ++idleClosed;
        },
        c.tls);
    RunningProxy proxy(oneLoop());
    std::string url = (c.tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(target.port()) + "/";
    auto first = ask(proxy, request(c.method, url, c.body, c.chunked));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, "HTTP/1.1 200 OK");
    ASSERT_TRUE(eventually([&] { return idleClosed == 1; }));

    auto second = ask(proxy, request(c.method, url, c.body, c.chunked));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, "HTTP/1.1 200 OK") << second->body;
    EXPECT_EQ(second->body, "got " + c.body);
    EXPECT_EQ(target.connectionsAccepted(), 2);
  }
}

TEST(BridgeproxyTransport, IdleConnectionsAreCappedPerTargetAndClosedOnceIdleTooLong) {
  const int extra = 3;
  const int concurrent = static_cast<int>(bridgeproxy::TargetPool::kPerTarget) + extra;
  std::atomic<int> arrived{0};
  std::atomic<int> closed{0};
  HandDrivenTarget target([&](Socket& s) {
    if (!s.readHead()) return;
    ++arrived;
    // No answer before every request is in: each holds a connection of its own.
    eventually([&] { return arrived == concurrent; });
    s.send(okReply("kept"));
    if (s.closedByPeer(30s)) ++closed;
  });
  RunningProxy proxy(oneLoop(), [](bridgeproxy::ProxyHttpServer& server) { server.Tr->keepIdleFor(3s); });
  std::string url = "http://" + local(target.port()) + "/";
  std::atomic<int> answered{0};
  std::vector<std::thread> devices;
  for (int i = 0; i < concurrent; ++i) {
    devices.emplace_back([&] {
      auto reply = ask(proxy, request("GET", url, "", false));
      if (reply && reply->status == "HTTP/1.1 200 OK") ++answered;
    });
  }
  for (auto& device : devices) device.join();
  ASSERT_EQ(answered, concurrent);
  auto answeredAt = std::chrono::steady_clock::now();

  // Those beyond the cap are closed once their answers are through; the
  // kept ones only when they have waited the idle time for a request.
  ASSERT_TRUE(eventually([&] { return closed >= extra; }, 2s));
  EXPECT_EQ(closed, extra);
  ASSERT_TRUE(eventually([&] { return closed == concurrent; }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - answeredAt, 2500ms);
  EXPECT_EQ(target.connectionsAccepted(), concurrent);
}

TEST(BridgeproxyTransport, RequestLostOnAKeptOpenConnectionIsSentAgainOnlyWhenSafe) {
  const std::string held(1000, 'h');
  const std::string tooLargeToHold(200 * 1024, 'b');
  struct Case {
    std::string method;
    std::string body;
    bool chunked;
    bool sentAgain;
  };
  const Case cases[] = {
      {"GET", "", false, true},
      {"DELETE", "", false, true},
      {"PUT", held, false, true},
      {"PUT", held, true, true},
      {"POST", held, false, false},           // not idempotent
      {"PATCH", "", false, false},            // not idempotent
      {"PUT", tooLargeToHold, false, false},  // the body is no longer held
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes" + (c.chunked ? " chunked" : ""));
    // The target takes the second request of every connection and closes
    // without an answer: the close crossed the request on the wire.
    std::mutex lock;
    std::map<int, int> requestsOn;
    ScriptedTarget target([&](const Received& r, Socket& s) {
      int count = 0;
      {
        std::lock_guard guard(lock);
        count = ++requestsOn[s.fd()];
      }
      if (count == 2) {
        std::lock_guard guard(lock);
        requestsOn.erase(s.fd());
        s.close();
        return;
      }
      s.send(okReply("got " + std::to_string(r.body.size())));
    });
    std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
    RunningProxy proxy(oneLoop());
    auto warmUp = ask(proxy, request("GET", url, "", false));  // leaves a kept-open connection
    ASSERT_TRUE(warmUp);
    ASSERT_EQ(warmUp->status, "HTTP/1.1 200 OK");
    std::size_t before = target.received().size();

    auto reply = ask(proxy, request(c.method, url, c.body, c.chunked));
    ASSERT_TRUE(reply);
    auto received = target.received();
    if (c.sentAgain) {
      EXPECT_EQ(reply->status, "HTTP/1.1 200 OK") << reply->body;
      EXPECT_EQ(reply->body, "got " + std::to_string(c.body.size()));
      ASSERT_EQ(received.size(), before + 2);
      EXPECT_TRUE(received.back().body == c.body);
    } else {
      EXPECT_EQ(reply->status, "HTTP/1.1 502 Bad Gateway");
      EXPECT_EQ(reply->body, "read response: connection closed by target (EOF)\n");
      EXPECT_EQ(received.size(), before + 1);
    }
  }
}

// What a target does with an upload it does not want.
enum class Refusal { AnswerAndClose, AnswerAndHold };

TEST(BridgeproxyTransport, AnAnswerBeforeTheUploadWasReadReachesTheDevice) {
  const std::size_t uploadSize = 50 << 20;
  struct Case {
    std::string name;
    std::string targetStatus;  // "" when the target refuses the connection
    Refusal refusal;
    std::string deviceStatus;
    std::string body;
  };
  const Case cases[] = {
      {"413 then close", "413 Payload Too Large", Refusal::AnswerAndClose, "HTTP/1.1 413 Payload Too Large", "too large"},
      {"413 then hold", "413 Payload Too Large", Refusal::AnswerAndHold, "HTTP/1.1 413 Payload Too Large", "too large"},
      {"401 then hold", "401 Unauthorized", Refusal::AnswerAndHold, "HTTP/1.1 401 Unauthorized", "who are you"},
      {"403 then close", "403 Forbidden", Refusal::AnswerAndClose, "HTTP/1.1 403 Forbidden", "not you"},
      {"connection refused", "", Refusal::AnswerAndClose, "HTTP/1.1 502 Bad Gateway", "connect: Connection refused"},
  };
  const std::string upload(uploadSize, 'u');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandDrivenTarget target([&](Socket& s) {
      while (auto head = s.readHead()) {
        if (head->rfind("GET /next ", 0) == 0) {
          s.send(okReply("next"));
          continue;
        }
        // The upload: answered at once, its body unread.
        std::string answer = c.body;
        s.send("HTTP/1.1 " + c.targetStatus + "\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
        if (c.refusal == Refusal::AnswerAndHold) s.waitHangUp(30s);
        return;
      }
    });
    int port = c.targetStatus.empty() ? freePort() : target.port();
    RunningProxy proxy(oneLoop());

    Socket device = Socket::connectTo(proxy.port());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
    std::thread sender([&] {
      device.send("POST " + url + " HTTP/1.1\r\nHost: target\r\nContent-Length: " + std::to_string(uploadSize) +
                  "\r\n\r\n");
      device.send(upload);  // ends early once the proxy closes
    });
    auto reply = readReply(device);
    ::shutdown(device.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.deviceStatus);
    EXPECT_NE(reply->body.find(c.body), std::string::npos) << reply->body;
    EXPECT_NE(reply->head.find("\r\nConnection: close\r\n"), std::string::npos) << reply->head;

    if (c.targetStatus.empty()) continue;
    // That connection is not used again: the next request gets its answer
    // on a fresh one.
    auto next = ask(proxy, "GET http://127.0.0.1:" + std::to_string(port) + "/next HTTP/1.1\r\nHost: target\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(target.connectionsAccepted(), 2);
  }
}

TEST(BridgeproxyTransport, SwitchedProtocolsAreRelayedAndTheConnectionNeverReused) {
  HandDrivenTarget target([](Socket& s) {
    while (auto head = s.readHead()) {
      if (head->find("\r\nUpgrade: chat\r\n") == std::string::npos) {
        s.send(okReply("plain"));
        continue;
      }
      s.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: chat\r\nConnection: Upgrade\r\n\r\nhello ");
      if (s.readExactly(4) == "ping") s.send("pong");
      s.readToEnd(10s);
      return;
    }
  });
  RunningProxy proxy(oneLoop());
  std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/chat";

  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("GET " + url + " HTTP/1.1\r\nHost: target\r\nConnection: Upgrade\r\nUpgrade: chat\r\n\r\n"));
  auto head = device.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(head->find("\r\nUpgrade: chat\r\n"), std::string::npos);
  EXPECT_EQ(device.readExactly(6), "hello ");
  ASSERT_TRUE(device.send("ping"));
  EXPECT_EQ(device.readExactly(4), "pong");

  auto plain = ask(proxy, "GET " + url + " HTTP/1.1\r\nHost: target\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");
  EXPECT_EQ(target.connectionsAccepted(), 2);

  // The device's end of the relay ends the target's.
  device.close();
}

}  // namespace
