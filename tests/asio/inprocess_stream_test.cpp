// The in-process stream between the SSH loop and the proxy: this thread
// plays the loop's end, an Asio loop of its own the far end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "asio/inprocess_stream.h"
#include "asio/loop_pool.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using Transfer = net::LoopEnd::Transfer;

// The longest a wait may take before it counts as failed, so a lost wake-up fails a test where it
// would otherwise hang. It is no delay: a wait returns as soon as its result is there.
constexpr auto kPatience = 10s;

// The loop's side of a stream, with the wake-up handle as a flag this
// thread waits on.
class LoopSide {
 public:
  // The end is tagged with this object's address, which waitForNews later looks for among the
  // owners that have news. The callback of news_ holds the same address, so a LoopSide must stay
  // where it was built.
  LoopSide() {
    auto [loop, far] = net::makeInProcessStream(news_);
    end = std::move(loop);
    end.SetOwner(this);
    farEnd = std::move(far);
  }

  // Until the far side tells news; false when none came in time.
  bool waitForNews() {
    std::unique_lock hold(lock_);
    // The flag remembers news that came before the wait began, and the predicate also filters out
    // spurious wake-ups.
    const bool raised = woken_.wait_for(hold, kPatience, [&] { return raised_; });
    raised_ = false;
    // Released before the call into the news object, whose callback takes this same mutex. The
    // flag is already cleared, so news that comes from here on raises it again for the next wait.
    hold.unlock();
    const auto owners = news_->Take();
    // An empty list of owners still counts as news; sendAll and receiveAll simply try again after
    // it.
    return raised && (owners.empty() || owners.front() == this);
  }
  // Sends all of data, waiting for room as the loop would.
  bool sendAll(const std::string& data) {
    // No step in the loop header: Send may take only part of what it is offered, so the position
    // moves on by the bytes it reports.
    for (std::size_t sent = 0; sent < data.size();) {
      const Transfer moved = end.Send(data.data() + sent, data.size() - sent);
      if (moved.outcome == Transfer::Moved) {
        // The wait runs only after WouldBlock. Any other outcome, or a wait without news, ends the
        // sending as a failure.
        sent += moved.bytes;
      } else if (moved.outcome != Transfer::WouldBlock || !waitForNews()) {
        return false;
      }
    }
    return true;
  }
  // Receives until the far side's end of stream; what came.
  std::string receiveAll(Transfer::Outcome& last) {
    std::string got;
    char buffer[16 * 1024];
    for (;;) {
      const Transfer moved = end.Receive(buffer, sizeof buffer);
      // Stored on every round, so the caller can tell why receiving stopped: Ended for a proper
      // end of stream, WouldBlock when the wait ran out.
      last = moved.outcome;
      if (moved.outcome == Transfer::Moved) {
        got.append(buffer, moved.bytes);
      } else if (moved.outcome != Transfer::WouldBlock || !waitForNews()) {
        return got;
      }
    }
  }

  net::LoopEnd end;
  // Can be handed over once: the tests move it into the socket that plays the far side.
  net::FarEnd farEnd;

 private:
  std::mutex lock_;
  std::condition_variable woken_;
  bool raised_ = false;
  // Declared after the mutex, the condition variable and the flag, so these exist before the
  // callback that uses them is created.
  std::shared_ptr<net::StreamNews> news_ = std::make_shared<net::StreamNews>([this] {
    std::lock_guard hold(lock_);
    raised_ = true;
    woken_.notify_one();
  });
};

// Holds one far loop and one stream for each test. Members are destroyed in reverse order, so the
// stream's loop side goes before the pool, and sockets local to a test go before both.
class InProcessStream : public ::testing::Test {
 protected:
  // Moves the far end out of the fixture, so a test may call this only once; tests that need more
  // streams build their own LoopSide.
  net::InProcessSocket farSocket() { return net::InProcessSocket(loops_.next().get_executor(), std::move(loop.farEnd)); }
  // Runs f(socket) on the far loop; its result once done.
  template <class F>
  auto onFar(net::InProcessSocket& socket, F f) {
    return asio::co_spawn(socket.get_executor(), f(socket), asio::use_future);
  }

  net::LoopPool loops_{1};
  LoopSide loop;
};

asio::awaitable<std::string> readToEnd(net::InProcessSocket& socket) {
  std::string got;
  char buffer[8 * 1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that arrive together with it are kept.
    got.append(buffer, n);
    // A proper end gives the bytes alone. Any other error adds its message in angle brackets, so
    // it shows up in the comparison of the result.
    if (ec) co_return ec == asio::error::eof ? got : got + "<" + ec.message() + ">";
  }
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // The first term repeats every 256 bytes and the second changes every 512, so blocks that are
  // dropped or swapped show up: byte 0 is 0, while byte 512 is 0 ^ 1 = 1.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return data;
}

TEST_F(InProcessStream, CarriesManyBuffersFullEachWayByteExactAndHalfClosesEachWay) {
  auto socket = farSocket();
  // Larger than the buffer and no multiple of it, so the data cannot pass in one go, and the last
  // piece is a partial one.
  const std::string toFar = pattern(3 * net::kInProcessBuffer + 12345);
  const std::string toLoop = pattern(5 * net::kInProcessBuffer + 77);
  // The far side answers only once the loop's side has ended: the loop's
  // half-close must arrive while its own receiving side stays open.
  auto far = onFar(socket, [&](net::InProcessSocket& s) -> asio::awaitable<std::string> {
    std::string got = co_await readToEnd(s);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(toLoop), asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
    co_return ec ? "<write failed>" : got;
  });
  ASSERT_TRUE(loop.sendAll(toFar));
  // Lets readToEnd on the far side finish; without it the far side would never begin its answer.
  loop.end.ShutdownSend();
  Transfer::Outcome last{};
  const std::string back = loop.receiveAll(last);
  EXPECT_EQ(last, Transfer::Ended);
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary data.
  EXPECT_TRUE(back == toLoop) << back.size() << " of " << toLoop.size();
  ASSERT_EQ(far.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(far.get() == toFar);
}

TEST_F(InProcessStream, AWriterIsHeldAtTheBoundUntilTheReaderTakesBytes) {
  auto socket = farSocket();
  const std::string chunk(64 * 1024, 'x');
  std::size_t accepted = 0;
  // The limit keeps the test finite should the writer never be held: 100 chunks of 64 KiB are 6.25
  // MiB. Nobody reads yet, so the total accepted must be exactly the buffer's size.
  for (int i = 0; i < 100; ++i) {
    const Transfer moved = loop.end.Send(chunk.data(), chunk.size());
    if (moved.outcome != Transfer::Moved) {
      EXPECT_EQ(moved.outcome, Transfer::WouldBlock);
      break;
    }
    accepted += moved.bytes;
  }
  EXPECT_EQ(accepted, net::kInProcessBuffer);
  auto far = onFar(socket, [](net::InProcessSocket& s) -> asio::awaitable<std::size_t> {
    // Its size decides the numbers below: reading 1000 bytes from a full buffer frees room for
    // 1000, so the next Send takes just these out of the 65536 it is offered.
    char buffer[1000];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    co_return n;
  });
  ASSERT_TRUE(loop.waitForNews());  // room again: the writer is told
  ASSERT_EQ(far.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(far.get(), 1000u);
  const Transfer more = loop.end.Send(chunk.data(), chunk.size());
  EXPECT_EQ(more.outcome, Transfer::Moved);
  EXPECT_EQ(more.bytes, 1000u);
}

TEST_F(InProcessStream, AFarCloseWithBytesUnreadIsAResetAndWithoutAnEndOfStream) {
  struct Case {
    const char* name;
    bool bytesUnread;
    Transfer::Outcome seen;
  };
  for (const Case& c : {Case{"unread bytes", true, Transfer::Failed}, Case{"nothing unread", false, Transfer::Ended}}) {
    SCOPED_TRACE(c.name);
    // A stream of its own for each case, since a closed one cannot serve the next.
    LoopSide side;
    {
      net::InProcessSocket socket(loops_.next().get_executor(), std::move(side.farEnd));
      if (c.bytesUnread) {
        ASSERT_EQ(side.end.Send("abc", 3).outcome, Transfer::Moved);
      }
      error_code ignored;
      socket.close(ignored);
    }
    char buffer[16];
    // Unread bytes were lost with the close, which the loop sees as Failed; with nothing lost it
    // is an ordinary end. Sending fails in both cases, as nobody is left to read.
    EXPECT_EQ(side.end.Receive(buffer, sizeof buffer).outcome, c.seen);
    EXPECT_TRUE(side.end.OtherSideGone());
    EXPECT_EQ(side.end.Send("d", 1).outcome, Transfer::Failed);
  }
}

TEST_F(InProcessStream, ALoopCloseResetsTheFarSideWhenItLeftBytesUnreadAndIsSeenAsAHangUp) {
  struct Case {
    const char* name;
    bool bytesUnread;
    std::string read;
  };
  // The expected texts follow readToEnd: the reset appears as its message in angle brackets, while
  // "tail", sent before the close, must still arrive and be followed by a plain end.
  for (const Case& c :
       {Case{"unread bytes", true, "<" + error_code(asio::error::connection_reset).message() + ">"},
        Case{"nothing unread", false, "tail"}}) {
    SCOPED_TRACE(c.name);
    LoopSide side;
    net::InProcessSocket socket(loops_.next().get_executor(), std::move(side.farEnd));
    if (c.bytesUnread) {
      // The far side writes and the loop never receives, so these bytes are still unread when the
      // loop closes. Waiting for the write makes sure they are in the stream by then.
      auto wrote = onFar(socket, [](net::InProcessSocket& s) -> asio::awaitable<std::size_t> {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer("unread", 6), asio::as_tuple(asio::use_awaitable));
        co_return n;
      });
      ASSERT_EQ(wrote.wait_for(kPatience), std::future_status::ready);
    } else {
      ASSERT_EQ(side.end.Send("tail", 4).outcome, Transfer::Moved);
    }
    auto hungUp = onFar(socket, [](net::InProcessSocket& s) -> asio::awaitable<bool> {
      auto [ec] = co_await s.async_wait(asio::socket_base::wait_error, asio::as_tuple(asio::use_awaitable));
      // The wait itself has to succeed: a hang-up is the event waited for and not an error of the
      // wait.
      co_return !ec && s.hungUp();
    });
    side.end.Close();
    ASSERT_EQ(hungUp.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(hungUp.get());
    auto read = onFar(socket, [](net::InProcessSocket& s) { return readToEnd(s); });
    ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(read.get(), c.read);
  }
}

// An awaitable operator cancels the branch that lost through its handler's
// slot, and waits for it to end: a wait that ignored it would hang.
TEST_F(InProcessStream, AWaitThatLosesARaceIsCancelledThroughItsSlot) {
  auto socket = farSocket();
  auto raced = onFar(socket, [](net::InProcessSocket& s) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(s.get_executor(), 10ms);
    // No byte is sent and no end is closed during the race, so neither socket wait can complete
    // and the timer, the third branch, must win: index 2.
    auto outcome = co_await (s.async_wait(asio::socket_base::wait_read, asio::use_awaitable) ||
                             s.async_wait(asio::socket_base::wait_error, asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
    co_return outcome.index();
  });
  ASSERT_EQ(raced.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(raced.get(), 2u);
  // Nothing of the cancelled waits is left to complete later.
  ASSERT_EQ(loop.end.Send("x", 1).outcome, Transfer::Moved);
  auto read = onFar(socket, [](net::InProcessSocket& s) -> asio::awaitable<std::string> {
    char b[4];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    co_return std::string(b, n);
  });
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(read.get(), "x");
}

TEST_F(InProcessStream, CancelAbortsAPendingReadAndAReadWithoutWaitingWouldBlock) {
  auto socket = farSocket();
  error_code ec;
  char buffer[4];
  // Nothing has been sent, so the direct read must return at once with 0 bytes and would_block.
  EXPECT_EQ(socket.read_some(asio::buffer(buffer), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  auto read = onFar(socket, [](net::InProcessSocket& s) -> asio::awaitable<error_code> {
    char b[4];
    auto [readError, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    co_return readError;
  });
  std::this_thread::sleep_for(20ms);  // the read is waiting
  // Posted to the socket's own loop, where the reading coroutine runs, so that cancel does not
  // touch the socket from this thread.
  asio::post(socket.get_executor(), [&socket] {
    error_code ignored;
    socket.cancel(ignored);
  });
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(read.get(), asio::error::operation_aborted);
}

// The SSH loop gathers a round's far-side services and posts them per far
// loop: every stream, on whichever loop, is served once the round posts.
TEST(InProcessStreamBatch, ServicesGatheredInARoundReachEveryFarLoop) {
  // Declared first and so destroyed last, after the sockets that run on its loops.
  net::LoopPool loops(2);
  // Held by pointer because a LoopSide contains a mutex and cannot move when the vector grows.
  std::vector<std::unique_ptr<LoopSide>> sides;
  std::vector<net::InProcessSocket> sockets;
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 5; ++i) {
    sides.push_back(std::make_unique<LoopSide>());
    sockets.emplace_back(loops.next().get_executor(), std::move(sides.back()->farEnd));
  }
  // Starts only once all sockets exist: each coroutine keeps a reference to its socket, which a
  // growing vector would leave dangling.
  for (auto& socket : sockets) {
    reads.push_back(asio::co_spawn(socket.get_executor(), [&socket]() -> asio::awaitable<std::string> {
      char b[16];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      co_return std::string(b, n);
    }, asio::use_future));
    // Once a task posted after it has run, the read is waiting.
    asio::post(socket.get_executor(), asio::use_future).wait();
  }
  {
    // Must exist before the first Send, so that the far-side services of all the sends below are
    // gathered in it.
    net::FarServiceBatch round;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      const std::string message = "to " + std::to_string(i);
      ASSERT_EQ(sides[i]->end.Send(message.data(), message.size()).outcome, Transfer::Moved);
    }
    round.Post();
  }
  // Each stream got a text with its own number, so a message delivered to the wrong stream fails
  // here, as does one that never arrives.
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i].wait_for(kPatience), std::future_status::ready) << i;
    EXPECT_EQ(reads[i].get(), "to " + std::to_string(i));
  }
}

}  // namespace
