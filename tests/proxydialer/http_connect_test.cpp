// The CONNECT exchange against real proxies on 127.0.0.1: tinyproxy, and a
// hostile one of our own that answers as a broken or malicious proxy would.

#include "proxydialer/http_connect.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "proxydialer/stream_of.h"
#include "support/tcp_peers.h"
#include "support/tinyproxy.h"

namespace proxydialer {
namespace {

using namespace std::chrono_literals;

// What the hostile proxy does once it has read the request head: send its
// answer, then close, hold the connection open, or never stop sending.
enum class Then { Close, Hold, Flood };

class HostileProxy {
 public:
  HostileProxy(std::string answer, Then then) : answer_(std::move(answer)), then_(then) {
    listener_ = testsupport::listenOnLoopback(port_);
    worker_ = std::thread([this] { serve(); });
  }
  ~HostileProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    worker_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::string head() {
    std::lock_guard guard(lock_);
    return head_;
  }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    {
      std::lock_guard guard(lock_);
      head_ = head;
    }
    testsupport::sendAll(fd, answer_);
    if (then_ == Then::Flood) {
      const std::string field(4096, 'a');
      while (!stopping_ && testsupport::sendAll(fd, field)) {
      }
    }
    while (then_ == Then::Hold && !stopping_) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 50) == 1 && ::recv(fd, &c, 1, 0) <= 0) break;
    }
    ::close(fd);
  }

  std::string answer_;
  Then then_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::string head_;
  std::thread worker_;
};

// Runs the exchange on a connection of its own to 127.0.0.1:proxyPort.
TunnelAnswer exchange(std::uint16_t proxyPort, const std::string& target, HttpConnect::Options options) {
  boost::asio::io_context loop;
  boost::asio::ip::tcp::socket socket(loop);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), proxyPort});
  HttpConnect connect(std::move(options));
  StreamOf toProxy(socket);
  auto done = boost::asio::co_spawn(loop, connect.open(toProxy, target), boost::asio::use_future);
  loop.run_for(20s);
  if (done.wait_for(0s) != std::future_status::ready) {
    socket.close();
    loop.restart();
    loop.run();
    ADD_FAILURE() << "the exchange did not end";
  }
  return done.get();
}

struct Case {
  const char* name;
  bool tinyproxy;      // else the hostile proxy, with:
  std::string answer;
  Then then;
  Credentials credentials;
  unsigned status;
  const char* error;  // the error's message, "" for none
  std::string early;
  std::string body;
  int rounds = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kChallengeless = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nwho?";

class Exchange : public ::testing::TestWithParam<Case> {};

TEST_P(Exchange, AnswerAndRequestAsTheProxySeesThem) {
  const Case& c = GetParam();
  std::uint16_t targetPort = 0;
  int target = testsupport::listenOnLoopback(targetPort);
  const std::string targetAddress = "127.0.0.1:" + std::to_string(targetPort);
  BasicAuthenticator basic(c.credentials, /*answerChallenge=*/true);
  HttpConnect::Options options;
  options.fields = {{"User-Agent", "dialer-test"}};
  options.authenticator = &basic;
  options.refusalRead = std::nullopt;
  options.refusalKept = 3;

  std::optional<testsupport::Tinyproxy> tinyproxy;
  std::optional<HostileProxy> hostile;
  std::uint16_t proxyPort = 0;
  if (c.tinyproxy) {
    tinyproxy.emplace("tunnel", "s3cret");
    ASSERT_TRUE(tinyproxy->ready());
    proxyPort = static_cast<std::uint16_t>(tinyproxy->port());
  } else {
    hostile.emplace(c.answer, c.then);
    proxyPort = hostile->port();
  }
  TunnelAnswer answer = exchange(proxyPort, targetAddress, options);
  EXPECT_EQ(answer.error ? answer.error.message() : "", c.error);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.early, c.early);
  EXPECT_EQ(answer.body, c.body);
  EXPECT_EQ(answer.authenticationRounds, c.rounds);
  if (hostile) {
    std::string expected = "CONNECT " + targetAddress + " HTTP/1.1\r\nHost: " + targetAddress + "\r\nUser-Agent: dialer-test\r\n";
    if (!c.credentials.empty()) expected += "Proxy-Authorization: " + basicAuthorization(c.credentials) + "\r\n";
    EXPECT_EQ(hostile->head(), expected + "\r\n");
  }
  ::close(target);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, Exchange,
    ::testing::Values(
        Case{"TinyproxyWithItsCredentials", true, "", Then::Close, {"tunnel", "s3cret"}, 200, "", "", ""},
        // tinyproxy's refusal page, of which three bytes are kept.
        Case{"TinyproxyWithoutCredentials", true, "", Then::Close, {}, 407, "", "", "<?x"},
        // tinyproxy refuses wrong credentials with 401 and no challenge: nothing to answer.
        Case{"TinyproxyWithWrongCredentials", true, "", Then::Close, {"tunnel", "wrong"}, 401, "", "", "<?x"},
        Case{"ChallengelessRefusal", false, kChallengeless, Then::Close, {"user", "pw"}, 407, "", "", "who"},
        Case{"ExtraBytesAfterTheHead", false, "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03junk", Then::Hold, {}, 200, "", "\x16\x03junk", ""},
        Case{"HeadThatNeverEnds", false, "HTTP/1.1 200 OK\r\nX-Padding: ", Then::Flood, {}, 0, "header limit exceeded", "", ""},
        Case{"CloseMidHead", false, "HTTP/1.1 200 Connection est", Then::Close, {}, 0, "partial message", "", ""},
        Case{"CloseBeforeAnyAnswer", false, "", Then::Close, {}, 0, "end of stream", "", ""},
        // The second answer comes on the same connection, after the first's body.
        Case{"BasicChallengeAnswered", false,
             "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate, Basic realm=\"x\"\r\n"
             "Content-Length: 5\r\n\r\nagainHTTP/1.1 200 OK\r\n\r\n",
             Then::Hold, {"user", "pw"}, 200, "", "", "", 1}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(HttpConnectTest, ATargetThatWouldEndTheRequestLineIsNotSent) {
  HostileProxy proxy("HTTP/1.1 200 OK\r\n\r\n", Then::Close);
  TunnelAnswer answer = exchange(proxy.port(), "node:443\r\nX-Injected: 1", {});
  EXPECT_EQ(answer.failedStep, TunnelAnswer::Step::Write);
  EXPECT_TRUE(answer.error);
}

}  // namespace
}  // namespace proxydialer
