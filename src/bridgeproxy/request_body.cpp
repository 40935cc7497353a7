/*
 * Bytes read from the request are also copied into a buffer until it would pass 64 KiB; from then
 * on they pass straight through and the body cannot be replayed. next serves kept bytes from
 * replayAt_ before it reads new ones, so a rewind resends them.
 */
#include "bridgeproxy/request_body.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace bridgeproxy {

void RequestBody::keep(const char* data, std::size_t size) {
  if (overflowed_) return;
  if (kept_.size() + size > kKeptLimit) {
    overflowed_ = true;
    kept_ = std::string();  // the memory goes too
    replayAt_ = 0;
    return;
  }
  kept_.append(data, size);
  // The position moves past the new bytes because next has just handed them out; after prime,
  // which hands out nothing, the caller has to rewind.
  replayAt_ = kept_.size();
}

asio::awaitable<error_code> RequestBody::prime() {
  if (started_) co_return error_code{};
  started_ = true;
  std::vector<char> piece(kKeptLimit);
  auto [ec, n] = co_await request_.ReadBody(asio::buffer(piece));
  if (ec) co_return ec;
  if (n == 0) ended_ = true;
  keep(piece.data(), n);
  co_return error_code{};
}

asio::awaitable<ReadResult> RequestBody::next(asio::mutable_buffer buffer) {
  if (replayAt_ < kept_.size()) {
    std::size_t n = std::min(buffer.size(), kept_.size() - replayAt_);
    std::memcpy(buffer.data(), kept_.data() + replayAt_, n);
    replayAt_ += n;
    co_return ReadResult{{}, n};
  }
  if (ended_) co_return ReadResult{};
  started_ = true;
  auto [ec, n] = co_await request_.ReadBody(buffer);
  if (ec) co_return ReadResult{ec, 0};
  if (n == 0) {
    ended_ = true;
    co_return ReadResult{};
  }
  keep(static_cast<const char*>(buffer.data()), n);
  co_return ReadResult{{}, n};
}

}  // namespace bridgeproxy
