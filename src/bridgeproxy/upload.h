#pragma once

// A request head and body on their way to the target while the caller reads
// the answer: a target may answer before it has read the whole body (413,
// 401) and then stop reading or close, and that answer must still reach the
// device.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include <memory>

#include "bridgeproxy/any_stream.h"
#include "bridgeproxy/request_body.h"

namespace bridgeproxy {

class Upload : public std::enable_shared_from_this<Upload> {
 public:
  using Head = http::request<http::buffer_body>;

  Upload(std::shared_ptr<Head> head, std::shared_ptr<RequestBody> body);

  // Starts sending on stream beside the caller, on the caller's executor.
  // stream must outlive the sending: wait for finished() before letting go
  // of it.
  void start(AnyStream& stream);
  // Ends the sending early: the target connection is shut down (it cannot
  // be used again) and a read from the device is cancelled.
  void stop();
  // Waits until the sending has ended.
  asio::awaitable<void> finished();

  bool running() const { return running_; }
  // Whether the whole body went out.
  bool complete() const { return complete_; }
  // A failed write to the target, and a failed read from the device.
  error_code targetError() const { return targetError_; }
  error_code deviceError() const { return deviceError_; }

 private:
  asio::awaitable<void> send(AnyStream& stream);

  std::shared_ptr<Head> head_;
  std::shared_ptr<RequestBody> body_;
  AnyStream* stream_ = nullptr;
  std::unique_ptr<asio::steady_timer> ended_;  // waited on; cancelled at the end
  bool running_ = false;
  bool stopping_ = false;
  bool complete_ = false;
  error_code targetError_;
  error_code deviceError_;
};

}  // namespace bridgeproxy
