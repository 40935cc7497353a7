#pragma once

// A request head and body on their way to the target while the caller reads
// the answer: a target may answer before it has read the whole body (413,
// 401) and then stop reading or close, and that answer must still reach the
// device.
//
// A device that awaits a 100 Continue is asked for its body only once the
// target asked for it (its own 100), or kept silent for kContinueWait as
// clients wait for a 100 themselves; a target that answers first (417,
// 401, 413) gets no body, and the device never sends it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>

#include "bridgeproxy/any_stream.h"
#include "bridgeproxy/request_body.h"

namespace bridgeproxy {

struct BodyToTarget;

class Upload : public std::enable_shared_from_this<Upload> {
 public:
  using Head = http::request<http::buffer_body>;

  // How long a target may keep silent on a request that expects a 100
  // Continue before the body goes out anyway (curl's default wait).
  static constexpr auto kContinueWait = std::chrono::seconds(1);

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
  // The target's 100 Continue: the body goes out now.
  void proceed();
  // The target has answered (a final answer, a 101) or failed: a body not
  // asked for yet is never sent. Returns once the device's 100 Continue, if
  // it is being sent, is out, so that nothing else written to the device
  // can cross it or cut it short.
  asio::awaitable<void> answered();

  bool running() const { return running_; }
  // Whether the whole body went out.
  bool complete() const { return complete_; }
  // A failed write to the target, and a failed read from the device.
  error_code targetError() const { return targetError_; }
  error_code deviceError() const { return deviceError_; }

 private:
  asio::awaitable<void> send(AnyStream& stream);
  // For a device that awaits a 100 Continue: the head alone, the wait for
  // the target, then the device asked for its body. False when the body is
  // not to be sent.
  asio::awaitable<bool> askFirst(BodyToTarget& target);
  void markEnded();

  std::shared_ptr<Head> head_;
  std::shared_ptr<RequestBody> body_;
  AnyStream* stream_ = nullptr;
  std::unique_ptr<asio::steady_timer> ended_;  // waited on; cancelled at the end
  std::unique_ptr<asio::steady_timer> goAhead_;  // the wait for the target's 100; cancelled by it
  std::unique_ptr<asio::steady_timer> asked_;    // waited on while the device is asked; cancelled then
  bool running_ = false;
  bool stopping_ = false;
  bool complete_ = false;
  bool proceed_ = false;   // the target asked for the body
  bool answered_ = false;  // the target answered without it
  bool asking_ = false;    // the device's 100 Continue is being sent
  error_code targetError_;
  error_code deviceError_;
};

}  // namespace bridgeproxy
