#include "ssh/socket_io.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace reversessh {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both ends of a connected pair, closed at the end of the test.
struct Pair {
  SocketHandle a = kNoSocket;
  SocketHandle b = kNoSocket;
  Pair() {
    // With no pair to be had, both handles stay kNoSocket and the destructor closes nothing; tests
    // therefore assert on pair.a before using either end.
    if (auto pair = connectedPair()) {
      a = (*pair)[0];
      b = (*pair)[1];
    }
  }
  ~Pair() {
    if (a != kNoSocket) closeSocket(a);
    if (b != kNoSocket) closeSocket(b);
  }
};

// A fresh SocketWait holds just this socket, so its result is at index 0. Returns the bits that
// came up, or 0 when the limit passed without one.
SocketEventBits waitFor(SocketHandle socket, SocketEventBits wanted, std::chrono::milliseconds limit) {
  SocketWait wait;
  wait.add(socket, wanted);
  wait.wait(limit);
  return wait.ready(0);
}

TEST(SocketIo, PairCarriesBytesBothWaysWithoutEverWaiting) {
  Pair pair;
  ASSERT_NE(pair.a, kNoSocket);
  char buffer[64];
  for (auto [from, to] : {std::pair{pair.a, pair.b}, std::pair{pair.b, pair.a}}) {
    EXPECT_EQ(receiveSome(to, buffer, sizeof buffer).outcome, Transfer::WouldBlock);
    EXPECT_EQ(waitFor(to, kSocketReadable, 0ms), 0u);
    const Transfer sent = sendSome(from, "hello", 5);
    ASSERT_EQ(sent.outcome, Transfer::Moved);
    EXPECT_EQ(sent.bytes, 5u);
    // Ten seconds is only the upper limit; the wait returns as soon as the bytes have arrived.
    EXPECT_EQ(waitFor(to, kSocketReadable, 10s), kSocketReadable);
    const Transfer read = receiveSome(to, buffer, sizeof buffer);
    ASSERT_EQ(read.outcome, Transfer::Moved);
    EXPECT_EQ(std::string(buffer, read.bytes), "hello");
  }
}

TEST(SocketIo, AClosedPeerIsAnEndOfStream) {
  Pair pair;
  ASSERT_NE(pair.a, kNoSocket);
  closeSocket(pair.a);
  // Forgetting the handle keeps the destructor from closing it twice, which could hit an unrelated
  // socket that got the same number.
  pair.a = kNoSocket;
  // Either bit will do for the close; the receive below settles that it is an end of stream.
  EXPECT_NE(waitFor(pair.b, kSocketReadable, 10s) & (kSocketReadable | kSocketHungUp), 0u);
  char buffer[8];
  EXPECT_EQ(receiveSome(pair.b, buffer, sizeof buffer).outcome, Transfer::Ended);
}

// A full send buffer makes a send report WouldBlock, and the socket is
// reported writable again once the peer has read.
TEST(SocketIo, SendingStopsWhenTheBufferIsFullAndResumesWhenRead) {
  Pair pair;
  ASSERT_NE(pair.a, kNoSocket);
  const std::string piece(64 * 1024, 'x');
  std::size_t queued = 0;
  Transfer sent{Transfer::Moved};
  // 256u << 20 is 268435456 bytes, or 4096 full pieces. The cap ends the loop if a send never
  // reports WouldBlock, and the assertion after it then fails.
  while (sent.outcome == Transfer::Moved && queued < (256u << 20)) {
    sent = sendSome(pair.a, piece.data(), piece.size());
    queued += sent.bytes;
  }
  ASSERT_EQ(sent.outcome, Transfer::WouldBlock);
  EXPECT_EQ(waitFor(pair.a, kSocketWritable, 0ms), 0u);

  char buffer[64 * 1024];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // One read need not be enough to make the sender writable, so the peer is drained until the
  // probe says so or the deadline passes.
  while (waitFor(pair.a, kSocketWritable, 0ms) == 0 && std::chrono::steady_clock::now() < deadline) {
    const Transfer read = receiveSome(pair.b, buffer, sizeof buffer);
    ASSERT_NE(read.outcome, Transfer::Failed);
    ASSERT_NE(read.outcome, Transfer::Ended);
    // The receiving end can be empty for a moment while bytes are still on their way; this waits
    // for more without spinning.
    if (read.outcome == Transfer::WouldBlock) waitFor(pair.b, kSocketReadable, 100ms);
  }
  EXPECT_EQ(waitFor(pair.a, kSocketWritable, 0ms), kSocketWritable);
}

// The loop's one wake-up handle: raised from another thread, it wakes a
// watch at once, and reads as quiet again once cleared.
TEST(SocketIo, AWakeSignalRaisedElsewhereWakesTheWatchUntilCleared) {
  WakeSignal wake;
  ASSERT_NE(wake.Handle(), kNoSocket);
  SocketWatch watch;
  int owner = 0;
  watch.set(wake.Handle(), kSocketReadable, &owner);
  EXPECT_TRUE(watch.wait(0ms).empty());
  std::thread raiser([&] { wake.Raise(); });
  const auto& found = watch.wait(10s);
  raiser.join();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].owner, &owner);
  wake.Raise();  // twice before a look: one clear takes both
  wake.Clear();
  EXPECT_TRUE(watch.wait(0ms).empty());
  watch.set(wake.Handle(), 0, nullptr);
}

TEST(SocketIo, NumericAddressesResolveToThemselves) {
  struct Case {
    const char* host;
    bool ipv4;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"::1", false}}) {
    std::string error;
    const auto addresses = lookUpAddresses(c.host, 22, error);
    EXPECT_EQ(error, "") << c.host;
    ASSERT_EQ(addresses.size(), 1u) << c.host;
    EXPECT_EQ(addresses[0].ipv4, c.ipv4);
    EXPECT_EQ(numericHost(addresses[0]), c.host);
  }
}

// Where a connect ends, asked over and over as the serving loop does.
ConnectState settled(SocketHandle socket) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  ConnectState state = connectState(socket);
  while (state == ConnectState::Pending && std::chrono::steady_clock::now() < deadline) {
    waitFor(socket, kSocketWritable, 50ms);  // may not report a failure (WSAPoll): bounded
    state = connectState(socket);
  }
  return state;
}

TEST(SocketIo, ConnectsEndConnectedToAListenerAndFailedWithoutOne) {
  asio::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Both acceptors are open at the same time, so the system gives them different ports; closing
  // this one leaves a port number without a listener.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short closedPort = closed.local_endpoint().port();
  closed.close();

  struct Case {
    unsigned short port;
    ConnectState expected;
  };
  // Nothing calls accept: the system completes the handshake for a listening socket by itself,
  // which is enough for Connected.
  for (const Case& c : {Case{listening.local_endpoint().port(), ConnectState::Connected},
                        Case{closedPort, ConnectState::Failed}}) {
    SCOPED_TRACE(c.port);
    std::string error;
    const auto addresses = lookUpAddresses("127.0.0.1", c.port, error);
    ASSERT_EQ(addresses.size(), 1u) << error;
    const SocketHandle socket = startConnect(addresses[0]);
    // A failure inside startConnect leaves no handle to poll or close, and is right only for the
    // closed port.
    if (socket == kNoSocket) {
      EXPECT_EQ(c.expected, ConnectState::Failed);  // refused at once
      continue;
    }
    EXPECT_EQ(settled(socket), c.expected);
    closeSocket(socket);
  }
}

}  // namespace
}  // namespace reversessh
