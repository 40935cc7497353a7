#include "bridgeproxy/message_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridgeproxy {

namespace {

asio::awaitable<error_code> writeBody(BodyToTarget& target, asio::const_buffer data, bool more) {
  target.head.body().data = const_cast<void*>(data.data());  // only read: buffer_body takes a void*
  target.head.body().size = data.size();
  target.head.body().more = more;
  auto [ec, n] = co_await http::async_write(target.stream, target.serializer, asio::as_tuple(asio::use_awaitable));
  co_return ec == http::error::need_buffer ? error_code() : ec;
}

}  // namespace

asio::awaitable<error_code> writeHead(BodyToTarget& target) {
  target.head.body().data = nullptr;
  target.head.body().size = 0;
  target.head.body().more = true;
  auto [ec, n] = co_await http::async_write_header(target.stream, target.serializer, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> finish(BodyToTarget& target) { return writeBody(target, {}, false); }

}  // namespace bridgeproxy

namespace net {

asio::awaitable<error_code> RelayStream<bridgeproxy::BodyToTarget>::write(bridgeproxy::BodyToTarget& s, asio::const_buffer b) {
  return bridgeproxy::writeBody(s, b, true);
}

}  // namespace net
