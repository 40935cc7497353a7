// Forwarded channels handed to a local endpoint in this process through
// in-process streams, as the client hands them to its proxy: a real libssh
// session against the dev cloud's node, devices on the node's port, and the
// streams served on an Asio loop of the test's own.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asio/inprocess_stream.h"
#include "asio/loop_pool.h"
#include "ssh/reversessh.h"
#include "support/child_process.h"
#include "support/tcp_peers.h"
#include "tunnel_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using sshtest::TunnelRun;

constexpr auto kPatience = 10s;

// The local endpoint: takes the streams the tunnel hands over, in order.
class StreamsTaken {
 public:
  reversessh::SSHtunnel::InProcess Taker() {
    return [this](net::FarEnd end) {
      std::lock_guard hold(lock_);
      taken_.emplace_back(loops_.next().get_executor(), std::move(end));
      arrived_.notify_all();
      return true;
    };
  }
  // The next stream handed over; none within the patience.
  std::optional<net::InProcessSocket> Next() {
    std::unique_lock hold(lock_);
    if (!arrived_.wait_for(hold, kPatience, [&] { return !taken_.empty(); })) return std::nullopt;
    net::InProcessSocket next = std::move(taken_.front());
    taken_.pop_front();
    return next;
  }
  // Runs f(stream) on the stream's loop; its result once done.
  template <class F>
  static auto On(net::InProcessSocket& stream, F f) {
    return asio::co_spawn(stream.get_executor(), f(stream), asio::use_future);
  }

 private:
  net::LoopPool loops_{2};
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<net::InProcessSocket> taken_;
};

asio::awaitable<std::string> readToEnd(net::InProcessSocket& s) {
  std::string got;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    got.append(buffer.data(), n);
    if (ec) co_return ec == asio::error::eof ? got : got + "<" + ec.message() + ">";
  }
}

// data by value: the coroutine outlives its caller's temporaries.
asio::awaitable<error_code> writeAndEnd(net::InProcessSocket& s, std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
  co_return ec;
}

template <class T>
T ready(std::future<T>& result) {
  EXPECT_EQ(result.wait_for(kPatience), std::future_status::ready);
  return result.wait_for(0s) == std::future_status::ready ? result.get() : T{};
}

class InProcessChannels : public ::testing::Test, public sshtest::NodeFixture {
 protected:
  void SetUp() override {
    remotePort = static_cast<uint16_t>(sshtest::unusedPort());
    reversessh::SSHtunnel tunnel = Tunnel(sshtest::unusedPort(), remotePort);  // TCP only if the taker refused
    tunnel.LocalInProcess = local.Taker();
    run.emplace(std::move(tunnel));
    run->Start(*logger);
    ASSERT_TRUE(run->WaitFor(1).has_value()) << Log();
    ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
  }
  void TearDown() override {
    node->Stop();
    if (run) run->WaitFor(2);
  }

  uint16_t remotePort = 0;
  StreamsTaken local;
  std::optional<TunnelRun> run;
};

TEST_F(InProcessChannels, HalfClosesTravelEachWayWithTheOtherDirectionStillOpen) {
  const std::string question = testsupport::randomBytes(3 << 20, 41);
  const std::string answer = testsupport::randomBytes(2 << 20, 42);
  struct Case {
    const char* name;
    bool deviceEndsFirst;
  };
  for (const Case& c : {Case{"the device ends first", true}, Case{"the local side ends first", false}}) {
    SCOPED_TRACE(c.name);
    const int device = testsupport::dialLoopback(remotePort);
    ASSERT_GE(device, 0);
    auto stream = local.Next();
    ASSERT_TRUE(stream);
    if (c.deviceEndsFirst) {
      std::thread sending([&] {
        testsupport::sendAll(device, question);
        ::shutdown(device, SHUT_WR);
      });
      auto heard = StreamsTaken::On(*stream, [](net::InProcessSocket& s) { return readToEnd(s); });
      const std::string got = ready(heard);
      sending.join();
      EXPECT_TRUE(got == question) << got.size() << " of " << question.size() << " bytes, then its end";
      auto answered = StreamsTaken::On(*stream, [&](net::InProcessSocket& s) { return writeAndEnd(s, answer); });
      EXPECT_TRUE(testsupport::receiveUpTo(device, answer.size() + 1, 5s) == answer);
      EXPECT_FALSE(ready(answered));
    } else {
      auto answered = StreamsTaken::On(*stream, [&](net::InProcessSocket& s) { return writeAndEnd(s, answer); });
      EXPECT_TRUE(testsupport::receiveUpTo(device, answer.size() + 1, 5s) == answer) << "then its end of stream";
      EXPECT_FALSE(ready(answered));
      std::thread sending([&] {
        testsupport::sendAll(device, question);
        ::shutdown(device, SHUT_WR);
      });
      auto heard = StreamsTaken::On(*stream, [](net::InProcessSocket& s) { return readToEnd(s); });
      EXPECT_TRUE(ready(heard) == question);
      sending.join();
    }
    EXPECT_TRUE(testsupport::closedByPeer(device, 5s)) << "both ends passed on: the channel closes";
    ::close(device);
  }
}

// A local side that reads nothing holds the device back within a bound
// (the stream's buffer, the channel's window and the sockets' buffers),
// and everything arrives once it reads.
TEST_F(InProcessChannels, ASlowReaderHoldsTheDeviceBackWithinABoundAndLosesNothing) {
  const int device = testsupport::dialLoopback(remotePort);
  ASSERT_GE(device, 0);
  auto stream = local.Next();
  ASSERT_TRUE(stream);
  const std::string payload = testsupport::randomBytes(96 << 20, 43);
  std::atomic<std::size_t> sent{0};
  std::thread sending([&] {
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < payload.size(); at += kPiece) {
      if (!testsupport::sendAll(device, payload.substr(at, kPiece))) return;
      sent = at + kPiece;
    }
    ::shutdown(device, SHUT_WR);
  });
  // Until the device's sending stalls.
  std::size_t seen = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < deadline && sent.load() != seen;) {
    seen = sent.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(sent.load(), std::size_t{48} << 20) << "bytes the device got rid of with nobody reading";
  auto heard = StreamsTaken::On(*stream, [](net::InProcessSocket& s) { return readToEnd(s); });
  const std::string got = ready(heard);
  sending.join();
  EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes";
  ::close(device);
}

// The local side closes with bytes unread: a reset, which ends the
// device's connection and no other.
TEST_F(InProcessChannels, AResetMidTransferEndsThatConnectionAlone) {
  const int other = testsupport::dialLoopback(remotePort);
  auto otherStream = local.Next();
  ASSERT_TRUE(otherStream);
  const int device = testsupport::dialLoopback(remotePort);
  auto stream = local.Next();
  ASSERT_TRUE(stream);
  std::thread sending([&] { testsupport::sendAll(device, testsupport::randomBytes(8 << 20, 44)); });
  auto reset = StreamsTaken::On(*stream, [](net::InProcessSocket& s) -> asio::awaitable<std::size_t> {
    char buffer[1000];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    s.close(ignored);  // the rest unread
    co_return n;
  });
  EXPECT_GT(ready(reset), 0u);
  EXPECT_TRUE(testsupport::closedByPeer(device, 5s));
  ::shutdown(device, SHUT_RDWR);
  sending.join();
  ::close(device);

  auto echo = StreamsTaken::On(*otherStream, [](net::InProcessSocket& s) -> asio::awaitable<error_code> {
    std::string got = co_await readToEnd(s);
    co_return co_await writeAndEnd(s, got);
  });
  testsupport::sendAll(other, "still here");
  ::shutdown(other, SHUT_WR);
  EXPECT_EQ(testsupport::receiveUpTo(other, 64, 5s), "still here");
  EXPECT_FALSE(ready(echo));
  ::close(other);
}

TEST_F(InProcessChannels, AThousandConcurrentChannelsAllEchoByteExact) {
  constexpr int kDevices = 1000;
  std::vector<int> devices;
  std::vector<std::future<error_code>> echoes;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(testsupport::dialLoopback(remotePort));
    ASSERT_GE(devices.back(), 0) << i;
  }
  for (int i = 0; i < kDevices; ++i) {
    auto stream = local.Next();
    ASSERT_TRUE(stream) << i << " of " << kDevices << " handed over";
    // The stream lives in its coroutine from here on.
    const auto executor = stream->get_executor();
    echoes.push_back(asio::co_spawn(
        executor,
        [](net::InProcessSocket s) -> asio::awaitable<error_code> {
          std::string got = co_await readToEnd(s);
          co_return co_await writeAndEnd(s, got);
        }(std::move(*stream)),
        asio::use_future));
  }
  for (int i = 0; i < kDevices; ++i) {
    const std::string message = "device " + std::to_string(i);
    testsupport::sendAll(devices[i], message);
    ::shutdown(devices[i], SHUT_WR);
  }
  int whole = 0;
  for (int i = 0; i < kDevices; ++i) {
    if (testsupport::receiveUpTo(devices[i], 64, 5s) == "device " + std::to_string(i)) ++whole;
    ::close(devices[i]);
  }
  EXPECT_EQ(whole, kDevices);
  for (auto& echo : echoes) EXPECT_FALSE(ready(echo));
}

// The node goes away mid-transfer: the local side's stream ends (it is
// not left waiting), and the tunnel comes back and serves again.
TEST_F(InProcessChannels, NodeLossMidTransferEndsTheStreamAndTheTunnelServesAgain) {
  const int device = testsupport::dialLoopback(remotePort);
  auto stream = local.Next();
  ASSERT_TRUE(stream);
  const std::string payload = testsupport::randomBytes(32 << 20, 45);
  std::thread sending([&] { testsupport::sendAll(device, payload); });
  auto heard = StreamsTaken::On(*stream, [](net::InProcessSocket& s) -> asio::awaitable<bool> {
    std::vector<char> buffer(64 * 1024);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return false;
    while (!ec) {
      std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    }
    auto [waitError] = co_await s.async_wait(asio::socket_base::wait_error, asio::as_tuple(asio::use_awaitable));
    co_return !waitError && s.hungUp();
  });
  std::this_thread::sleep_for(50ms);
  node->DropSessions();
  EXPECT_TRUE(ready(heard)) << "the stream ends with the session, and its loop end is gone";
  ::shutdown(device, SHUT_RDWR);
  sending.join();
  ::close(device);

  ASSERT_TRUE(run->WaitFor(2).has_value()) << Log();  // the next session is up
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
  const int again = testsupport::dialLoopback(remotePort);
  auto next = local.Next();
  ASSERT_TRUE(next);
  auto answered = StreamsTaken::On(*next, [](net::InProcessSocket& s) { return writeAndEnd(s, "back"); });
  EXPECT_EQ(testsupport::receiveUpTo(again, 64, 5s), "back");
  EXPECT_FALSE(ready(answered));
  ::close(again);
}

}  // namespace
