// The deadlines of a device connection, shortened for the test: a request
// head that does not arrive whole in time and a kept-open connection left
// quiet are closed; a request being served is never cut, however quiet.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "bridgeproxy/peers.h"
#include "bridgeproxy/proxy_fixture.h"

namespace {

using namespace peers;
using Clock = std::chrono::steady_clock;

constexpr auto kHead = 300ms;
constexpr auto kIdle = 1500ms;
// Longer than both deadlines together.
constexpr auto kQuiet = 2000ms;

ProxyOptions shortDeadlines() {
  ProxyOptions options;
  options.deadlines = {.head = kHead, .idle = kIdle};
  return options;
}

const std::string kTimedOut =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "408 Request Timeout";

std::string okReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers with the path and the body's size; "/poll" only after kQuiet.
ScriptedTarget::Script answerer() {
  return [](const Received& r, Socket& s) {
    const std::string path = r.requestLine().substr(r.requestLine().find(' ') + 1);
    if (path.starts_with("/poll")) std::this_thread::sleep_for(kQuiet);
    s.send(okReply(path.substr(0, path.find(' ')) + " " + std::to_string(r.body.size())));
  };
}

std::string get(const ScriptedTarget& target, const std::string& path) {
  return "GET http://127.0.0.1:" + std::to_string(target.port()) + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// The reply's body, or "" when none came whole.
std::string bodyOf(Socket& device) {
  auto head = device.readHead(10s);
  if (!head || !head->starts_with("HTTP/1.1 200 ")) return "";
  auto at = head->find("Content-Length: ");
  return at == std::string::npos ? "" : device.readExactly(std::stoul(head->substr(at + 16)), 10s);
}

TEST(BridgeproxyConnectionDeadlines, HeadsNotWholeInTimeAndQuietKeptOpenConnectionsAreClosed) {
  ScriptedTarget target(answerer());
  RunningProxy proxy(shortDeadlines());
  const std::string request = get(target, "/first");
  struct Case {
    std::string name;
    bool answeredFirst;      // a request was served on the connection before
    std::string sent;        // then these bytes at once
    std::string trickled;    // then these, a byte every 50 ms
    std::chrono::milliseconds bound;
    std::string reply;       // what the device reads before the close
  };
  const std::string slowHead = request.substr(0, request.size() - 2) + "X-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  const Case cases[] = {
      {"nothing sent on a new connection", false, "", "", kHead, kTimedOut},
      {"half a head", false, request.substr(0, 20), "", kHead, kTimedOut},
      // Every byte comes well within the head time; the head as a whole does not.
      {"a head a byte at a time", false, "", slowHead, kHead, kTimedOut},
      {"half of a second head", true, request.substr(0, 20), "", kHead, kTimedOut},
      {"quiet after an answer", true, "", "", kIdle, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket device = Socket::connectTo(proxy.port());
    ASSERT_TRUE(device.valid());
    if (c.answeredFirst) {
      ASSERT_TRUE(device.send(request));
      ASSERT_EQ(bodyOf(device), "/first 0");
    }
    const auto start = Clock::now();
    ASSERT_TRUE(device.send(c.sent));
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      for (char byte : c.trickled) {
        if (done || !device.send(std::string(1, byte))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    const std::string reply = device.readToEnd(c.bound + 5s);
    const auto elapsed = Clock::now() - start;
    done = true;
    trickler.join();
    EXPECT_EQ(reply, c.reply);
    EXPECT_GE(elapsed, c.bound - 50ms);
    EXPECT_LT(elapsed, c.bound + 4s);  // closed, not the read's own time-out
  }
}

TEST(BridgeproxyConnectionDeadlines, ARequestBeingServedIsNeverCut) {
  ScriptedTarget target(answerer());
  RunningProxy proxy(shortDeadlines());
  struct Case {
    std::string name;
    std::function<void(Socket& device)> run;
  };
  const Case cases[] = {
      {"kept open and quiet past the head time",
       [&](Socket& device) {
         ASSERT_TRUE(device.send(get(target, "/one")));
         ASSERT_EQ(bodyOf(device), "/one 0");
         std::this_thread::sleep_for(kHead * 2);
         ASSERT_TRUE(device.send(get(target, "/two")));
         EXPECT_EQ(bodyOf(device), "/two 0");
       }},
      {"a long poll",
       [&](Socket& device) {
         ASSERT_TRUE(device.send(get(target, "/poll")));
         EXPECT_EQ(bodyOf(device), "/poll 0");
       }},
      {"a slow upload",
       [&](Socket& device) {
         const std::string body(20, 'b');
         ASSERT_TRUE(device.send("POST http://127.0.0.1:" + std::to_string(target.port()) +
                                 "/up HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n"));
         for (char byte : body) {
           ASSERT_TRUE(device.send(std::string(1, byte)));
           std::this_thread::sleep_for(kQuiet / body.size());
         }
         EXPECT_EQ(bodyOf(device), "/up 20");
       }},
      {"a quiet CONNECT tunnel",
       [&](Socket& device) {
         Listener server;
         ASSERT_TRUE(device.send(connectHead(local(server.port()))));
         ASSERT_EQ(device.readExactly(kEstablished.size()), kEstablished);
         Socket accepted = server.accept();
         ASSERT_TRUE(accepted.valid());
         std::this_thread::sleep_for(kQuiet);
         ASSERT_TRUE(device.send("ping"));
         EXPECT_EQ(accepted.readExactly(4), "ping");
         ASSERT_TRUE(accepted.send("pong"));
         EXPECT_EQ(device.readExactly(4), "pong");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket device = Socket::connectTo(proxy.port());
    ASSERT_TRUE(device.valid());
    c.run(device);
  }
}

}  // namespace
