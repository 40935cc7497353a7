#include "asio/relay.h"

namespace net {

bool isEndOfStream(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

error_code RelayEnd::failure() const {
  if (write && write != asio::error::operation_aborted) return write;
  if (!read || isEndOfStream(read) || read == asio::error::operation_aborted || read == asio::error::timed_out) return {};
  return read;
}

namespace detail {

asio::awaitable<bool> silentFor(RelayState& state, int other) {
  for (;;) {
    const std::uint64_t before = state.moves[other];
    state.silence.expires_after(state.options.silentBound);
    co_await state.silence.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state.ended[other]) co_return false;
    if (state.moves[other] == before) co_return true;
  }
}

}  // namespace detail

}  // namespace net
