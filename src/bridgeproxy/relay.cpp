#include "bridgeproxy/relay.h"

#include "asio/relay.h"

// A bare TCP target is its socket; TLS to an upstream proxy is layered, so
// the device's end is not passed on there and the silent bound ends it.
template <>
struct net::RelayStream<bridgeproxy::AnyStream> {
  static bridgeproxy::tcp::socket* bare(bridgeproxy::AnyStream& s) { return s.isPlainTcp() ? &s.socket() : nullptr; }
  static asio::awaitable<std::pair<error_code, std::size_t>> readSome(bridgeproxy::AnyStream& s, asio::mutable_buffer b) {
    auto [ec, n] = co_await s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  static asio::awaitable<error_code> write(bridgeproxy::AnyStream& s, asio::const_buffer b) {
    auto [ec, n] = co_await asio::async_write(s, b, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  static void close(bridgeproxy::AnyStream& s) { s.close(); }
};

namespace bridgeproxy {

asio::awaitable<void> relay(ProxyCtx ctx, ClientStream client, AnyStream target, std::string early) {
  auto onEnd = [&ctx](net::RelayDirection, const net::RelayEnd& end) {
    if (auto failure = end.failure()) ctx.Warnf("Error copying to client: %s", failure);
  };
  const net::RelayOptions options{.close = net::ClosePolicy::HalfClose, .silentBound = kSilentAfterEnd};
  co_await net::relay(client, target, options, onEnd, std::move(early));
}

}  // namespace bridgeproxy
