#pragma once

// The device's request body as the forwarding client sends it: read from the
// device piece by piece, with the bytes read so far kept while they are few,
// so that the request can be sent again on a fresh connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <string>

#include "bridgeproxy/http_server.h"

namespace bridgeproxy {

class RequestBody {
 public:
  // A body read beyond this is streamed on without a copy and cannot be
  // sent again.
  static constexpr std::size_t kKeptLimit = 64 * 1024;

  explicit RequestBody(Request& request) : request_(request) {}

  // Reads the first piece from the device, unless read already; not for a
  // device that awaits a 100 Continue (the target is asked first).
  asio::awaitable<error_code> prime();
  // Whether the device waits for a 100 Continue before it sends the body.
  bool awaitsContinue() const { return request_.AwaitsContinue(); }
  // Tells a device that waits for it to send the body (its 100 Continue).
  asio::awaitable<error_code> askForBody() { return request_.SendContinue(); }
  // The next piece: kept bytes not yet sent since rewind first, then new
  // bytes from the device. 0 bytes with no error at the body's end.
  asio::awaitable<ReadResult> next(asio::mutable_buffer buffer);
  // Whether every byte read so far is still kept.
  bool replayable() const { return !overflowed_; }
  // Starts again from the body's first byte; only when replayable.
  void rewind() { replayAt_ = 0; }
  // Cancels a read from the device that is under way.
  void cancelRead() { request_.CancelBodyRead(); }

 private:
  void keep(const char* data, std::size_t size);

  Request& request_;
  std::string kept_;
  std::size_t replayAt_ = 0;
  bool overflowed_ = false;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace bridgeproxy
