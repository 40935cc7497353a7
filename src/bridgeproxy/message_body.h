#pragma once

// Message bodies as the relay's sources and destinations, so a body goes
// its way with the relay's buffers: the target's answer body to the device,
// and the device's request body to the target. A body's own end reads as an
// end of stream and sets complete, which tells it from a peer that ended
// the connection mid-body.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include "asio/relay.h"
#include "bridgeproxy/http_server.h"
#include "bridgeproxy/request_body.h"
#include "bridgeproxy/transport.h"

namespace bridgeproxy {

template <class Body>
struct BodySource {
  Body& body;
  bool complete = false;
};
using AnswerBody = BodySource<Response>;
using DeviceBody = BodySource<RequestBody>;

// The answer's bytes to the device; the last write says it is the last.
struct AnswerToDevice {
  ResponseWriter& writer;
  Response& answer;
};

// The request's bytes to the target in its framing; the head goes out with
// the first of them.
struct BodyToTarget {
  AnyStream& stream;
  http::request<http::buffer_body>& head;
  http::request_serializer<http::buffer_body>& serializer;
};

// Writes the head alone, ahead of the body.
asio::awaitable<error_code> writeHead(BodyToTarget& target);

// Writes what the framing still owes at the body's end (a chunked body's
// last chunk; the head of an empty body).
asio::awaitable<error_code> finish(BodyToTarget& target);

}  // namespace bridgeproxy

template <class Body>
struct net::RelayStream<bridgeproxy::BodySource<Body>> {
  static bridgeproxy::tcp::socket* bare(bridgeproxy::BodySource<Body>&) { return nullptr; }
  static asio::awaitable<std::pair<error_code, std::size_t>> readSome(bridgeproxy::BodySource<Body>& s,
                                                                      asio::mutable_buffer b) {
    auto [ec, n] = co_await read(s.body, b);
    if (!ec && n == 0) {
      s.complete = true;
      ec = asio::error::eof;
    }
    co_return std::pair{ec, n};
  }

 private:
  static asio::awaitable<bridgeproxy::ReadResult> read(bridgeproxy::Response& r, asio::mutable_buffer b) { return r.Read(b); }
  static asio::awaitable<bridgeproxy::ReadResult> read(bridgeproxy::RequestBody& r, asio::mutable_buffer b) { return r.next(b); }
};

template <>
struct net::RelayStream<bridgeproxy::AnswerToDevice> {
  static asio::awaitable<error_code> write(bridgeproxy::AnswerToDevice& s, asio::const_buffer b) {
    return s.writer.Write(b, s.answer.Done());
  }
};

template <>
struct net::RelayStream<bridgeproxy::BodyToTarget> {
  static asio::awaitable<error_code> write(bridgeproxy::BodyToTarget& s, asio::const_buffer b);
};
