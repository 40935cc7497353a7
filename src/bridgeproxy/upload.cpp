#include "bridgeproxy/upload.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridgeproxy/message_body.h"

namespace bridgeproxy {

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Upload::Upload(std::shared_ptr<Head> head, std::shared_ptr<RequestBody> body)
    : head_(std::move(head)), body_(std::move(body)) {}

void Upload::start(AnyStream& stream) {
  stream_ = &stream;
  running_ = true;
  for (auto* timer : {&ended_, &goAhead_, &asked_}) {
    *timer = std::make_unique<asio::steady_timer>(stream.get_executor(), asio::steady_timer::time_point::max());
  }
  asio::co_spawn(stream.get_executor(), [](std::shared_ptr<Upload> self, AnyStream& s) -> asio::awaitable<void> {
    co_await self->send(s);
  }(shared_from_this(), stream), asio::detached);
}

asio::awaitable<void> Upload::send(AnyStream& stream) {
  http::request_serializer<http::buffer_body> serializer(*head_);
  DeviceBody source{*body_};
  BodyToTarget target{stream, *head_, serializer};
  if (body_->awaitsContinue() && !co_await askFirst(target)) {
    markEnded();
    co_return;
  }
  const net::RelayEnd end = co_await net::copy(source, target);
  if (stopping_) {
  } else if (end.write) {
    targetError_ = end.write;
  } else if (!source.complete) {
    // The device is gone mid-body: the target would wait for the rest for
    // ever, and the caller with it.
    deviceError_ = end.read;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  } else if (error_code finishError = co_await finish(target); !stopping_) {
    targetError_ = finishError;
    complete_ = !finishError;
  }
  markEnded();
}

asio::awaitable<bool> Upload::askFirst(BodyToTarget& target) {
  if (error_code headError = co_await writeHead(target)) {
    if (!stopping_) targetError_ = headError;
    co_return false;
  }
  goAhead_->expires_after(kContinueWait);
  while (!proceed_ && !answered_ && !stopping_) {
    auto [waitError] = co_await goAhead_->async_wait(useTuple);
    if (!waitError) break;  // the target kept silent: the body goes out anyway
  }
  if (answered_ || stopping_) co_return false;
  asking_ = true;
  error_code deviceError = co_await body_->askForBody();
  asking_ = false;
  asked_->cancel();
  if (deviceError && !stopping_) {
    deviceError_ = deviceError;
    error_code ignored;
    target.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  co_return !deviceError && !stopping_;
}

void Upload::markEnded() {
  running_ = false;
  ended_->cancel();
}

void Upload::proceed() {
  proceed_ = true;
  if (goAhead_) goAhead_->cancel();
}

asio::awaitable<void> Upload::answered() {
  answered_ = true;
  if (goAhead_) goAhead_->cancel();
  while (asking_) co_await asked_->async_wait(useTuple);
}

void Upload::stop() {
  if (!running_ || stopping_) return;
  stopping_ = true;
  error_code ignored;
  stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  goAhead_->cancel();
  body_->cancelRead();
}

asio::awaitable<void> Upload::finished() {
  while (running_) co_await ended_->async_wait(useTuple);
}

}  // namespace bridgeproxy
