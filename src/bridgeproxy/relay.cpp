#include "bridgeproxy/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <vector>

#include "asio/peer_hung_up.h"

namespace bridgeproxy {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// Large reads: each costs a system call on both sides. The first one freed
// lifts malloc's mmap threshold above this size, so taking a buffer again
// after an idle spell comes from the heap and stays cheap.
constexpr std::size_t kPumpBuffer = 256 * 1024;

// One direction between two bare TCP connections. The buffer exists only
// while bytes flow: an idle tunnel holds no buffer, so many idle tunnels
// cost little memory.
asio::awaitable<void> copyAndClose(ProxyCtx& ctx, tcp::socket& dst, tcp::socket& src, std::string early) {
  error_code ec;
  if (!early.empty()) {
    auto [writeError, n] = co_await asio::async_write(dst, asio::buffer(early), useTuple);
    ec = writeError;
  }
  std::unique_ptr<char[]> buffer;
  while (!ec) {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kPumpBuffer);
    std::size_t n = src.read_some(asio::buffer(buffer.get(), kPumpBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      buffer.reset();
      auto [waitError] = co_await src.async_wait(tcp::socket::wait_read, useTuple);
      ec = waitError;
      continue;
    }
    if (ec) break;
    auto [writeError, written] = co_await asio::async_write(dst, asio::buffer(buffer.get(), n), useTuple);
    ec = writeError;
  }
  if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) ctx.Warnf("Error copying to client: %s", ec);
  // A source that has gone for good, not merely ended its side, reads
  // nothing of what the other direction would bring: that one ends too,
  // rather than wait for a destination that may never speak.
  const bool gone = ec && ec != asio::error::operation_aborted && (ec != asio::error::eof || net::peerHungUp(static_cast<std::intptr_t>(src.native_handle())));
  error_code ignored;
  dst.shutdown(tcp::socket::shutdown_send, ignored);
  src.shutdown(tcp::socket::shutdown_receive, ignored);
  if (gone) dst.cancel(ignored);
}

// One direction where either side is more than a bare TCP connection
// (TLS to an upstream proxy): no half-close, just copy until it ends.
template <class Dst, class Src>
asio::awaitable<void> copyOrWarn(ProxyCtx& ctx, Dst& dst, Src& src, std::string early) {
  error_code ec;
  if (!early.empty()) {
    auto [writeError, n] = co_await asio::async_write(dst, asio::buffer(early), useTuple);
    ec = writeError;
  }
  std::vector<char> buffer(32 * 1024);
  while (!ec) {
    auto [readError, n] = co_await src.async_read_some(asio::buffer(buffer), useTuple);
    if (n > 0) {
      auto [writeError, written] = co_await asio::async_write(dst, asio::buffer(buffer.data(), n), useTuple);
      if (writeError) {
        ec = writeError;
        break;
      }
    }
    ec = readError;
  }
  if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) ctx.Warnf("Error copying to client: %s", ec);
}

}  // namespace

asio::awaitable<void> relay(ProxyCtx ctx, tcp::socket client, AnyStream target, std::string early) {
  error_code ignored;
  if (target.isPlainTcp()) {
    tcp::socket& server = target.socket();
    client.non_blocking(true, ignored);
    server.non_blocking(true, ignored);
    co_await (copyAndClose(ctx, server, client, std::move(early)) && copyAndClose(ctx, client, server, std::string()));
  } else {
    co_await (copyOrWarn(ctx, target, client, std::move(early)) && copyOrWarn(ctx, client, target, std::string()));
  }
  client.close(ignored);
  target.close();
}

}  // namespace bridgeproxy
