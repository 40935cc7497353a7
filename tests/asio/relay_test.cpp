#include "asio/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <future>
#include <thread>

#include "support/tcp_peers.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

// A relay on its own loop between two connections whose far ends the test
// holds as plain descriptors: deviceFd (the relay's a side) and targetFd
// (its b side). The device's connection is TCP, or a socket pair, whose
// close the system tells from a half-close.
template <class DeviceSocket>
struct RelayRun {
  asio::io_context io;
  DeviceSocket device{io};
  tcp::socket target{io};
  int deviceFd = -1;
  int targetFd = -1;
  std::vector<RelayEnd> ends;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread loop;

  explicit RelayRun(RelayOptions options) {
    connect(device, deviceFd);
    connect(target, targetFd);
    asio::co_spawn(io, [this, options]() -> asio::awaitable<void> {
      co_await relay(device, target, options, [this](RelayDirection, const RelayEnd& end) { ends.push_back(end); });
      done.set_value();
    }, asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  ~RelayRun() {
    io.stop();
    loop.join();
    if (deviceFd >= 0) ::close(deviceFd);
    ::close(targetFd);
  }
  bool finishedWithin(std::chrono::milliseconds bound) {
    return finished.wait_for(bound) == std::future_status::ready;
  }

  static void connect(tcp::socket& socket, int& far) {
    std::uint16_t port = 0;
    const int listener = testsupport::listenOnLoopback(port);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    far = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  static void connect(local::socket& socket, int& far) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    socket.assign(local(), pair[0]);
    far = pair[1];
  }
};

struct Case {
  const char* name;
  RelayOptions options;
  bool targetAnswers;        // after the device's end
  std::size_t answerExpected;  // bytes of the answer the device gets
};

// How the device ends its side: a half-close, a hang-up, or a half-close
// and, once the target has seen it, a hang-up.
enum class DeviceEnd { HalfCloses, HangsUp, HalfClosesThenHangsUp };

// The device sends its question and ends its side; what the target then
// says, and when the relay lets go of both, is the close policy.
template <class DeviceSocket>
void deviceEndsFirst(const Case& c, DeviceEnd deviceEnd = DeviceEnd::HalfCloses) {
  const bool deviceHangsUp = deviceEnd != DeviceEnd::HalfCloses;
  SCOPED_TRACE(c.name);
  const std::string question = testsupport::randomBytes(1 << 20, 1);
  const std::string answer = testsupport::randomBytes(3 << 20, 2);
  RelayRun<DeviceSocket> run(c.options);
  std::thread asking([&] {
    testsupport::sendAll(run.deviceFd, question);
    if (deviceEnd == DeviceEnd::HangsUp) {
      ::close(run.deviceFd);
      run.deviceFd = -1;
    } else {
      ::shutdown(run.deviceFd, SHUT_WR);
    }
  });
  EXPECT_TRUE(testsupport::receiveUpTo(run.targetFd, question.size() + 1, 10s) == question);
  asking.join();
  EXPECT_TRUE(testsupport::closedByPeer(run.targetFd, 10s)) << "the device's end reached the target";
  if (deviceEnd == DeviceEnd::HalfClosesThenHangsUp) {
    ::close(run.deviceFd);
    run.deviceFd = -1;
  }
  if (c.targetAnswers) {
    std::thread answering([&] {
      testsupport::sendAll(run.targetFd, answer);
      ::shutdown(run.targetFd, SHUT_WR);
    });
    if (!deviceHangsUp) {
      std::string got = testsupport::receiveUpTo(run.deviceFd, answer.size() + 1, 10s);
      EXPECT_EQ(got.size(), c.answerExpected);
      EXPECT_TRUE(got == answer.substr(0, got.size()));
    }
    answering.join();
  } else if (!deviceHangsUp) {
    EXPECT_TRUE(testsupport::closedByPeer(run.deviceFd, 10s));
  }
  ASSERT_TRUE(run.finishedWithin(10s));
  ASSERT_EQ(run.ends.size(), 2u);
  EXPECT_TRUE(isEndOfStream(run.ends[0].read)) << run.ends[0].read.message();
  EXPECT_EQ(run.ends[0].bytes, question.size());
  EXPECT_EQ(run.ends[1].bytes, c.answerExpected);
}

TEST(Relay, ClosePolicies) {
  const Case cases[] = {
      {"both ends on either: the answer after the device's end is cut off",
       {.close = ClosePolicy::BothOnEither}, true, 0},
      {"half-close: the answer after the device's end arrives whole",
       {.close = ClosePolicy::HalfClose, .silentBound = 1min}, true, 3u << 20},
      {"half-close: a target silent after the device's end is closed after the bound",
       {.close = ClosePolicy::HalfClose, .silentBound = 200ms}, false, 0},
  };
  for (const Case& c : cases) deviceEndsFirst<tcp::socket>(c);
}

TEST(Relay, HalfCloseEndsAtOnceWithADeviceGoneForGood) {
  // The bound is far beyond the wait: only the hang-up can end the relay,
  // whether it comes with the device's end or while the target is silent
  // after it.
  const RelayOptions options{.close = ClosePolicy::HalfClose, .silentBound = 10min};
  deviceEndsFirst<local::socket>({"device hung up", options, false, 0}, DeviceEnd::HangsUp);
  deviceEndsFirst<local::socket>({"device half-closed, then hung up", options, false, 0},
                                 DeviceEnd::HalfClosesThenHangsUp);
}

TEST(Relay, HalfCloseWaitsWhileTheSilentSideStillSpeaks) {
  // The target answers slowly, each piece well within the bound, for longer
  // than the bound in all: it is never cut.
  RelayRun<tcp::socket> run({.close = ClosePolicy::HalfClose, .silentBound = 1s});
  ::shutdown(run.deviceFd, SHUT_WR);
  EXPECT_TRUE(testsupport::closedByPeer(run.targetFd, 10s));
  std::string got;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(testsupport::sendAll(run.targetFd, "piece"));
    got += testsupport::receiveUpTo(run.deviceFd, 5, 10s);
  }
  EXPECT_EQ(got.size(), 75u);
  ::shutdown(run.targetFd, SHUT_WR);
  EXPECT_TRUE(testsupport::closedByPeer(run.deviceFd, 10s));
  EXPECT_TRUE(run.finishedWithin(10s));
}

}  // namespace
}  // namespace net
