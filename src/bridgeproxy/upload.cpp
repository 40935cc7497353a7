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
  ended_ = std::make_unique<asio::steady_timer>(stream.get_executor(), asio::steady_timer::time_point::max());
  asio::co_spawn(stream.get_executor(), [](std::shared_ptr<Upload> self, AnyStream& s) -> asio::awaitable<void> {
    co_await self->send(s);
  }(shared_from_this(), stream), asio::detached);
}

asio::awaitable<void> Upload::send(AnyStream& stream) {
  http::request_serializer<http::buffer_body> serializer(*head_);
  DeviceBody source{*body_};
  BodyToTarget target{stream, *head_, serializer};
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
  running_ = false;
  ended_->cancel();
}

void Upload::stop() {
  if (!running_ || stopping_) return;
  stopping_ = true;
  error_code ignored;
  stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  body_->cancelRead();
}

asio::awaitable<void> Upload::finished() {
  while (running_) co_await ended_->async_wait(useTuple);
}

}  // namespace bridgeproxy
