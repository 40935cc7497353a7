#include "bridgeproxy/transport.h"

#include "bridgeproxy/request_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstdio>

#include "asio/descriptors.h"
#include "asio/host_lookup.h"
#include "asio/peer_quiet.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "dev"
#endif

namespace bridgeproxy {

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBuffer = 128 * 1024;
// Room for a whole response head in one read.
constexpr std::size_t kHeadRead = 16 * 1024;
// A body is read in large pieces: each read costs a system call here and
// at every hop behind us.
constexpr std::size_t kBodyRead = 128 * 1024;

std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Whether a kept-open connection is still fit for a request: the target has
// not closed it and has sent nothing since its last answer. Anything waiting
// (a TLS close_notify or alert, stray bytes) means the target is done with
// it or out of step with us.
bool stillOpen(TargetConnection& connection) {
  if (connection.stream.hasBufferedInput()) return false;
  return net::peerIsQuiet(connection.stream.socket().native_handle());
}

// Methods whose request may be sent twice with the effect of once.
bool idempotent(const std::string& method) {
  for (const char* name : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == name) return true;
  }
  return false;
}

bool closedByTarget(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof;
}

}  // namespace

const std::string& defaultUserAgent() {
  static const std::string agent = std::string("Vantrel-Connect/") + VANTREL_VERSION;
  return agent;
}

struct Transport::Route {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::optional<ProxyURL> proxy;
  std::string key;

  std::string hostPort() const { return bracketed(host) + ":" + port; }
};

Transport::Transport(ProxyEnvironment environment) : environment_(std::move(environment)) {}

asio::awaitable<std::pair<common::Error, tcp::socket>> Transport::dialTcp(const std::string& host, const std::string& port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  std::string where = "dial tcp " + bracketed(host) + ":" + port + ": ";
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(port)));
    auto [connectError] = co_await socket.async_connect(endpoint, useTuple);
    ec = connectError;
  } else {
    auto [resolveError, endpoints] = co_await net::lookupHost(host, port);  // concurrent: a slow name stalls no other dial
    if (resolveError) co_return std::make_pair(common::Error(where + "lookup " + host + ": " + resolveError.message()), std::move(socket));
    auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, useTuple);
    ec = connectError;
  }
  if (ec) {
    net::noteIfOutOfDescriptors(ec);
    co_return std::make_pair(common::Error(where + "connect: " + ec.message()), std::move(socket));
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_pair(common::Error(), std::move(socket));
}

asio::awaitable<std::pair<common::Error, std::unique_ptr<TargetConnection>>> Transport::dial(const Route& route,
                                                                                                bool& reachedProxy) {
  using Result = std::pair<common::Error, std::unique_ptr<TargetConnection>>;
  auto connection = std::make_unique<TargetConnection>();
  connection->key = route.key;
  connection->buffer.reserve(kHeadRead);
  if (!route.proxy) {
    auto [error, socket] = co_await dialTcp(route.host, route.port);
    if (error) co_return Result{error, nullptr};
    // Checked on the connection, after the dial's own lookup: numeric and
    // other spellings of the proxy's address end up here too.
    if (ownEndpoints_ != nullptr && ownEndpoints_->reachedBy(socket)) {
      reachedProxy = true;
      co_return Result{"dial tcp " + route.hostPort() + ": the target is this proxy", nullptr};
    }
    connection->stream = AnyStream::tcpStream(std::move(socket));
  } else {
    const ProxyURL& proxy = *route.proxy;
    auto [error, socket] = co_await dialTcp(proxy.host, proxy.port);
    if (error) co_return Result{"proxyconnect tcp: " + *error, nullptr};
    connection->stream = AnyStream::tcpStream(std::move(socket));
    if (proxy.scheme == "https") {
      connection->stream = AnyStream::tlsStream(std::move(connection->stream), proxy.host);
      if (auto ec = co_await tlsHandshake(connection->stream)) co_return Result{"proxyconnect tls: " + ec.message(), nullptr};
    }
    if (route.scheme == "https") {
      // A tunnel through the proxy, then TLS with the target inside it.
      std::string head = "CONNECT " + route.hostPort() + " HTTP/1.1\r\nHost: " + route.hostPort() +
                         "\r\nUser-Agent: " + defaultUserAgent() + "\r\n";
      if (proxy.hasUser) head += "Proxy-Authorization: " + proxy.basicAuthorization() + "\r\n";
      head += "\r\n";
      auto [writeError, written] = co_await asio::async_write(connection->stream, asio::buffer(head), useTuple);
      if (writeError) co_return Result{"proxyconnect: " + writeError.message(), nullptr};
      http::response_parser<http::empty_body> parser;
      auto [readError, read] = co_await http::async_read_header(connection->stream, connection->buffer, parser, useTuple);
      if (readError) co_return Result{"proxyconnect: " + readError.message(), nullptr};
      if (parser.get().result_int() != 200) {
        co_return Result{std::to_string(parser.get().result_int()) + " " + std::string(parser.get().reason()), nullptr};
      }
      connection->buffer.clear();
    }
  }
  if (route.scheme == "https") {
    connection->stream = AnyStream::tlsStream(std::move(connection->stream), route.host);
    if (auto ec = co_await tlsHandshake(connection->stream)) co_return Result{"tls: " + ec.message(), nullptr};
  }
  co_return Result{common::NoError, std::move(connection)};
}

std::unique_ptr<TargetConnection> Transport::takeIdle(const std::string& key) {
  std::unique_lock guard(lock_);
  auto found = idle_.find(key);
  while (found != idle_.end() && !found->second.empty()) {
    auto connection = std::move(found->second.back());
    found->second.pop_back();
    --idleCount_;
    connection->idleMark = 0;  // a watch that completes late finds nothing to drop
    error_code ignored;
    connection->stream.socket().cancel(ignored);
    if (stillOpen(*connection)) return connection;
  }
  return nullptr;
}

void Transport::CloseIdleConnections() {
  std::unique_lock guard(lock_);
  idle_.clear();
  idleCount_ = 0;
}

void Transport::putIdle(std::unique_ptr<TargetConnection> connection) {
  if (connection->buffer.capacity() > kHeadRead) {  // an idle connection keeps only the room for a head
    connection->buffer.shrink_to_fit();
    connection->buffer.reserve(kHeadRead);
  }
  std::unique_lock guard(lock_);
  auto& list = idle_[connection->key];
  if (list.size() >= kIdlePerTarget || idleCount_ >= kIdleTotal) return;  // closed on the way out
  const std::uint64_t mark = ++lastIdleMark_;
  connection->idleMark = mark;
  connection->stream.socket().async_wait(tcp::socket::wait_read, [this, key = connection->key, mark](error_code ec) {
    if (ec != asio::error::operation_aborted) dropIdle(key, mark);
  });
  list.push_back(std::move(connection));
  ++idleCount_;
}

void Transport::dropIdle(const std::string& key, std::uint64_t mark) {
  std::unique_ptr<TargetConnection> dropped;  // closed once the lock is let go
  std::unique_lock guard(lock_);
  auto found = idle_.find(key);
  if (found == idle_.end()) return;
  auto& list = found->second;
  auto kept = std::find_if(list.begin(), list.end(), [mark](const auto& c) { return c->idleMark == mark; });
  if (kept == list.end()) return;
  dropped = std::move(*kept);
  list.erase(kept);
  --idleCount_;
}

asio::awaitable<RoundTripResult> Transport::RoundTrip(Request& request) {
  const RequestURL& url = request.URL;
  Route route;
  route.scheme = url.Scheme;
  if (route.scheme != "http" && route.scheme != "https") {
    co_return RoundTripResult{nullptr, "unsupported protocol scheme \"" + route.scheme + "\""};
  }
  if (url.Host.empty()) co_return RoundTripResult{nullptr, "no Host in request URL"};
  if (authorityHasPort(url.Host)) {
    if (auto error = splitHostPort(url.Host, route.host, route.port)) co_return RoundTripResult{nullptr, error};
  } else {
    route.host = url.Host.front() == '[' && url.Host.back() == ']' ? url.Host.substr(1, url.Host.size() - 2) : url.Host;
    route.port = route.scheme == "https" ? "443" : "80";
  }
  if (auto error = environment_.proxyFor(route.scheme, route.host, route.port, route.proxy)) {
    co_return RoundTripResult{nullptr, "proxy: " + *error};
  }
  // Kept-open connections stay with the event loop (thread) that made them.
  auto executor = co_await asio::this_coro::executor;
  char loop[32];
  std::snprintf(loop, sizeof loop, "%p|", static_cast<void*>(&asio::query(executor, asio::execution::context)));
  route.key = loop + route.scheme + "://" + route.hostPort();
  if (route.proxy) {
    route.key += "|" + route.proxy->scheme + "://" + route.proxy->hostPort() + "|" + route.proxy->basicAuthorization();
  }
  bool viaProxy = route.proxy && route.scheme == "http";

  auto out = std::make_shared<Upload::Head>();
  out->method_string(request.Method);
  out->version(11);
  out->target(viaProxy ? url.AbsoluteURI() : url.RequestURI());
  for (const auto& field : *request.Header) {
    auto name = field.name();
    if (name == http::field::host || name == http::field::transfer_encoding || name == http::field::content_length) continue;
    out->insert(field.name_string(), field.value());
  }
  out->set(http::field::host, url.Host);
  if (out->find(http::field::user_agent) == out->end()) out->set(http::field::user_agent, defaultUserAgent());
  bool requestedGzip = request.Method != "HEAD" && out->find(http::field::range) == out->end() &&
                       out->find(http::field::accept_encoding) == out->end();
  if (requestedGzip) out->set(http::field::accept_encoding, "gzip");
  if (viaProxy && route.proxy->hasUser) out->set(http::field::proxy_authorization, route.proxy->basicAuthorization());
  std::shared_ptr<RequestBody> body;
  if (request.HasBody()) {
    body = std::make_shared<RequestBody>(request);
    if (auto length = request.ContentLength()) {
      out->content_length(*length);
    } else {
      out->chunked(true);
    }
  }
  // A request that failed on a kept-open connection before any answer is
  // sent again on a fresh one (the target may have closed the connection
  // just as it went out) when that is safe: an idempotent method, and the
  // body, if any, still held whole.
  bool mayResend = idempotent(request.Method);
  // The first piece of the body is in hand before a kept-open connection is
  // chosen, so the connection is checked just before it carries the request.
  if (body) {
    if (auto readError = co_await body->prime()) {
      co_return RoundTripResult{nullptr, "read request body: " + readError.message()};
    }
  }

  for (;;) {
    auto connection = takeIdle(route.key);
    bool reused = connection != nullptr;
    if (!connection) {
      bool reachedProxy = false;
      auto [error, fresh] = co_await dial(route, reachedProxy);
      if (error) co_return RoundTripResult{nullptr, error, reachedProxy};
      connection = std::move(fresh);
    }

    error_code ec;
    std::string failedStep = "write request";
    std::shared_ptr<Upload> upload;
    if (!body) {
      out->body().data = nullptr;
      out->body().size = 0;
      out->body().more = false;
      http::request_serializer<http::buffer_body> serializer(*out);
      auto [writeError, n] = co_await http::async_write_header(connection->stream, serializer, useTuple);
      ec = writeError;
    } else {
      body->rewind();
      // The body goes out while the answer is read.
      upload = std::make_shared<Upload>(out, body);
      upload->start(connection->stream);
    }

    auto response = std::make_unique<Response>();
    response->transport_ = this;
    bool answered = false;  // any byte of an answer arrived
    if (!ec) {
      failedStep = "read response";
      for (;;) {
        response->parser_.emplace();
        response->parser_->header_limit(1024 * 1024);
        response->parser_->body_limit(boost::none);
        if (request.Method == "HEAD") response->parser_->skip(true);
        auto [readError, n] = co_await http::async_read_header(connection->stream, connection->buffer, *response->parser_, useTuple);
        ec = readError;
        if (ec) {
          answered = answered || connection->buffer.size() > 0 || ec == http::error::partial_message;
          break;
        }
        answered = true;
        unsigned status = response->parser_->get().result_int();
        if (status < 100 || status > 599) {
          // Three digits, but no status: as broken as a garbled status line.
          ec = http::error::bad_status;
          break;
        }
        if (status >= 200 || status == 101) break;  // interim answers are skipped
      }
    }
    if (ec) {
      if (upload) {
        upload->stop();
        co_await upload->finished();
        if (upload->deviceError()) {
          co_return RoundTripResult{nullptr, "read request body: " + upload->deviceError().message()};
        }
        if (upload->targetError()) {
          failedStep = "write request";
          ec = upload->targetError();
        }
      }
      if (reused && !answered && mayResend && (!body || body->replayable())) continue;
      if (closedByTarget(ec)) co_return RoundTripResult{nullptr, failedStep + ": connection closed by target (EOF)"};
      co_return RoundTripResult{nullptr, failedStep + ": " + ec.message()};
    }
    if (upload) {
      response->answeredEarly_ = !upload->complete();
      response->upload_ = std::move(upload);
    }

    auto& head = response->parser_->get();
    response->StatusCode = head.result_int();
    response->Status = std::to_string(head.result_int()) + " " + std::string(head.reason());
    auto encoding = head.find(http::field::content_encoding);
    bool decode = requestedGzip && encoding != head.end() && beast::iequals(encoding->value(), "gzip");
    for (const auto& field : head) {
      auto name = field.name();
      if (name == http::field::transfer_encoding) continue;
      if (decode && (name == http::field::content_encoding || name == http::field::content_length)) continue;
      response->Header.insert(field.name_string(), field.value());
    }
    if (decode) response->gzip_ = std::make_unique<GzipDecoder>();
    response->connection_ = std::move(connection);
    co_return RoundTripResult{std::move(response), common::NoError};
  }
}

Response::~Response() {
  // Only a response that was never closed still sends; its sending must not
  // outlive the connection.
  if (upload_) upload_->stop();
}

asio::awaitable<ReadResult> Response::readRaw(asio::mutable_buffer buffer) {
  auto& parser = *parser_;
  if (failed_) co_return ReadResult{asio::error::broken_pipe, 0};
  if (parser.is_done()) co_return ReadResult{};
  if (connection_->buffer.capacity() < kBodyRead) connection_->buffer.reserve(kBodyRead);
  for (;;) {
    parser.get().body().data = buffer.data();
    parser.get().body().size = buffer.size();
    auto [ec, n] = co_await http::async_read_some(connection_->stream, connection_->buffer, parser, useTuple);
    std::size_t got = buffer.size() - parser.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (got > 0) co_return ReadResult{{}, got};
    if (ec) {
      failed_ = true;
      co_return ReadResult{ec, 0};
    }
    if (parser.is_done()) co_return ReadResult{};
  }
}

asio::awaitable<ReadResult> Response::Read(asio::mutable_buffer buffer) {
  if (!gzip_) co_return co_await readRaw(buffer);
  for (;;) {
    if (!pending_.empty()) {
      std::size_t produced = 0;
      if (gzip_->decode(pending_, static_cast<char*>(buffer.data()), buffer.size(), produced)) {
        failed_ = true;
        co_return ReadResult{boost::system::errc::make_error_code(boost::system::errc::bad_message), 0};
      }
      if (produced > 0) co_return ReadResult{{}, produced};
      if (!pending_.empty()) {  // no progress on input that is left: not gzip
        failed_ = true;
        co_return ReadResult{boost::system::errc::make_error_code(boost::system::errc::bad_message), 0};
      }
    }
    compressed_.resize(kCopyBuffer);
    auto [ec, n] = co_await readRaw(asio::buffer(compressed_));
    if (ec) co_return ReadResult{ec, 0};
    if (n == 0) {
      if (gzip_->truncated()) co_return ReadResult{asio::error::eof, 0};
      co_return ReadResult{};
    }
    pending_ = std::string_view(compressed_.data(), n);
  }
}

bool Response::Done() const {
  if (failed_ || !parser_ || !parser_->is_done()) return false;
  return !gzip_ || (pending_.empty() && !gzip_->truncated());
}

asio::awaitable<common::Error> Response::Close() {
  if (upload_) {
    upload_->stop();  // the answer is complete: what the target has not read, it does not want
    co_await upload_->finished();
  }
  if (!connection_) co_return common::NoError;
  bool requestWhole = !upload_ || (upload_->complete() && !answeredEarly_);
  bool reusable = requestWhole && !failed_ && parser_ && parser_->is_done() && parser_->keep_alive() &&
                  connection_->buffer.size() == 0;
  if (reusable && transport_ != nullptr) {
    transport_->putIdle(std::move(connection_));
    co_return common::NoError;
  }
  error_code ec;
  connection_->stream.socket().close(ec);
  connection_.reset();
  if (ec) co_return ec.message();
  co_return common::NoError;
}

asio::awaitable<Response::Switched> Response::SwitchedConnection() {
  Switched result;
  if (upload_) {
    // The target switches after the request body: it has to go out whole.
    co_await upload_->finished();
    if (!upload_->complete()) {
      auto failure = upload_->deviceError() ? upload_->deviceError() : upload_->targetError();
      result.error = "write request: " + (failure ? failure.message() : std::string("body not sent"));
    }
  }
  if (!connection_) {
    if (!result.error) result.error = "connection already released";
    co_return result;
  }
  if (result.error) {
    error_code ignored;
    connection_->stream.socket().close(ignored);
    connection_.reset();
    co_return result;
  }
  auto rest = connection_->buffer.data();
  result.early.assign(static_cast<const char*>(rest.data()), rest.size());
  result.stream = std::move(connection_->stream);
  connection_.reset();
  co_return result;
}

}  // namespace bridgeproxy
