// The status server on a real loopback socket: its routes and refusals, and
// the bounds that keep a slow or hostile client from holding it.

#include "status/status_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "asio/loop_pool.h"
#include "support/child_process.h"
#include "support/tcp_peers.h"

namespace status {
namespace {

using namespace std::chrono_literals;

class RunningServer {
 public:
  explicit RunningServer(ServerLimits limits = {}) : server_(net::programLoops().next(), routes(), limits) {
    if (auto error = server_.Listen({"127.0.0.1", 0})) throw std::runtime_error(*error);
    server_.Start();
  }
  std::uint16_t port() const { return server_.Port(); }

  // Sends the bytes on a fresh connection and reads until the server closes
  // it (or goes quiet).
  std::string exchange(const std::string& bytes) const {
    const int fd = testsupport::dialLoopback(port());
    if (fd < 0) return "no connection";
    testsupport::sendAll(fd, bytes);
    // Reads at most 1 MiB. Requests that are to be answered should end with "Connection: close",
    // so that the server's close ends the read and not the time limit.
    std::string reply = testsupport::receiveUpTo(fd, 1 << 20, 5s);
    ::close(fd);
    return reply;
  }

 private:
  static Routes routes() {
    Routes r;
    r["/ok"] = [] { return Reply{200, "text/plain; version=0.0.4", "fine\n"}; };
    r["/busy"] = [] { return Reply{503, "text/plain; charset=utf-8", "not yet\n"}; };
    return r;
  }
  StatusServer server_;
};

// An empty reply gives an empty status line, as find then returns npos and substr takes what there
// is.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  // The 4 skips the blank line's "\r\n\r\n"; a reply without one counts as having no body.
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

TEST(StatusServer, AnswersGetOnItsRoutesAndRefusesEverythingElse) {
  RunningServer server;
  // Paths match exactly once the query is cut off, so "/ok/" is not "/ok". DELETE on an unknown
  // path gives 405 and not 404: the method is judged before the path. The answer to HEAD has a
  // status but no body.
  const struct {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"GET /ok HTTP/1.1", "HTTP/1.1 200 OK", "fine\n"},
      {"GET /ok?name[]=x HTTP/1.1", "HTTP/1.1 200 OK", "fine\n"},
      {"GET /busy HTTP/1.0", "HTTP/1.1 503 Service Unavailable", "not yet\n"},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET /ok/ HTTP/1.1", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET http://x/ok HTTP/1.1", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST /ok HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"HEAD /ok HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", ""},
      {"DELETE /nowhere HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"GET /ok HTTP/9.9", "HTTP/1.1 400 Bad Request", "bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply = server.exchange(c.request + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(reply), c.status);
    EXPECT_EQ(body(reply), c.body);
    if (c.status.find("405") != std::string::npos) {
      EXPECT_NE(reply.find("\r\nAllow: GET\r\n"), std::string::npos);
    }
  }
  const std::string reply = server.exchange("GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << reply;
}

TEST(StatusServer, KeepsTheConnectionForTheNextRequest) {
  RunningServer server;
  // Both requests go out in one write, so the second already waits behind the first. Only the
  // second asks for a close, and the two answers come back in one string.
  const std::string reply =
      server.exchange("GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
  EXPECT_NE(reply.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << reply;
}

TEST(StatusServer, OversizedRequestsAreRefusedAndClosed) {
  RunningServer server;
  const std::string bigHeader = "GET /ok HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(statusLine(server.exchange(bigHeader)), "HTTP/1.1 431 Request Header Fields Too Large");
  // Content-Length matches the body exactly, so its size is the only thing wrong with it.
  const std::string bigBody = "POST /ok HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b');
  EXPECT_EQ(statusLine(server.exchange(bigBody)), "HTTP/1.1 413 Payload Too Large");
}

TEST(StatusServer, SlowAndSurplusClientsAreDroppedAndServingGoesOn) {
  // Small limits keep the test short: two slots, and half a second for a request to arrive.
  ServerLimits limits;
  limits.requestTime = 500ms;
  limits.connections = 2;
  RunningServer server(limits);

  // Two clients that send half a request and then nothing hold every slot.
  std::vector<int> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(testsupport::dialLoopback(server.port()));
    testsupport::sendAll(slow.back(), "GET /ok HTTP/1.1\r\nHost:");
  }
  // Gives the server time to take both connections, yet stays well below the 500ms after which
  // their slots would come free again.
  std::this_thread::sleep_for(100ms);
  // A third is closed at once, unanswered.
  EXPECT_EQ(server.exchange("GET /ok HTTP/1.1\r\n\r\n"), "");
  // The slow ones are closed once their time is up, without an answer.
  for (int fd : slow) {
    EXPECT_TRUE(testsupport::closedByPeer(fd, 5s));
    ::close(fd);
  }
  // With the slow clients gone their slots are free, so an ordinary request is answered again.
  EXPECT_EQ(statusLine(server.exchange("GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

// The loop goes on serving the rest of the program after Stop: the
// server's port and its connections must end with it.
TEST(StatusServer, StopClosesItsPortAndTheConnectionsBeingServed) {
  auto server = std::make_unique<RunningServer>();
  const std::uint16_t port = server->port();
  const int kept = testsupport::dialLoopback(port);
  ASSERT_GE(kept, 0);
  testsupport::sendAll(kept, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(statusLine(testsupport::receiveUpTo(kept, 1 << 20, 300ms)), "HTTP/1.1 200 OK");

  server.reset();
  // Well before the request time of 10 s would close it.
  EXPECT_TRUE(testsupport::closedByPeer(kept, 5s));
  ::close(kept);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const int fd = testsupport::dialLoopback(port);
        if (fd >= 0) ::close(fd);
        return fd < 0;
      },
      5s));
}

}  // namespace
}  // namespace status
