#include "bridgeproxy/transport.h"

#include "bridgeproxy/admission.h"
#include "bridgeproxy/request_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <atomic>
#include <tuple>

#include "asio/descriptors.h"
#include "asio/host_lookup.h"
#include "asio/host_port.h"
#include "proxydialer/http_connect.h"
#include "proxydialer/stream_of.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "dev"
#endif

namespace bridgeproxy {

namespace {

// Errors come back as values in a tuple instead of exceptions, so they can be checked right after
// the co_await.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBuffer = 128 * 1024;
// Room for a whole response head in one read.
constexpr std::size_t kHeadRead = 16 * 1024;
// A body is read in large pieces: each read costs a system call here and
// at every hop behind us.
constexpr std::size_t kBodyRead = 128 * 1024;


// Methods whose request may be sent twice with the effect of once.
bool idempotent(const std::string& method) {
  // The comparison is exact, as method names are case-sensitive; POST and other methods not listed
  // count as not repeatable.
  for (const char* name : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == name) return true;
  }
  return false;
}

// A close by the target can show as the HTTP parser's end_of_stream or as a plain eof; RoundTrip
// gives both the same message.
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
  std::uint16_t portNumber = 0;
  std::optional<ProxyURL> proxy;
  std::string key;

  std::string hostPort() const { return net::joinHostPort(host, port); }
  // A plain request to a proxy names its target in absolute form.
  bool viaProxy() const { return proxy && scheme == "http"; }
};

Transport::Transport(ProxyEnvironment environment) : environment_(std::move(environment)) {
  static std::atomic<std::uint64_t> made{0};
  poolPrefix_ = std::to_string(++made) + "|";
}

// How the request fared on one connection.
struct Transport::Attempt {
  std::unique_ptr<Response> response;  // its head read; or:
  common::Error error;
  bool reachedProxy = false;
  RefusedBy refusedBy{};  // the access rules refused every address of the target
  bool lostUnanswered = false;  // a kept-open connection failed before any byte of an answer
};

asio::awaitable<std::pair<common::Error, tcp::socket>> Transport::dialTcp(const std::string& host, const std::string& port) {
  std::string where = net::joinHostPort(host, port);
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  std::uint16_t number = 0;
  if (!ec && !net::parsePort(port, number)) {
    const std::vector<tcp::endpoint> literal{tcp::endpoint(address, number)};
    co_return co_await connectTcp(literal, where);
  }
  auto [resolveError, found] = co_await net::lookupHost(host, port);  // concurrent: a slow name stalls no other dial
  if (resolveError) {
    auto executor = co_await asio::this_coro::executor;
    co_return std::make_pair(common::Error("dial tcp " + where + ": lookup " + host + ": " + resolveError.message()),
                             tcp::socket(executor));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  co_return co_await connectTcp(endpoints, where);
}

asio::awaitable<std::pair<common::Error, tcp::socket>> Transport::connectTcp(const std::vector<tcp::endpoint>& endpoints,
                                                                              const std::string& where) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // Asio's connect over a range reports a socket it could not open as
  // operation_aborted: a descriptor shortage is found by opening first.
  error_code openError;
  if (!endpoints.empty()) socket.open(endpoints.front().protocol(), openError);
  if (openError) {
    net::noteIfOutOfDescriptors(openError);
    co_return std::make_pair(common::Error("dial tcp " + where + ": socket: " + openError.message()), std::move(socket));
  }
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, useTuple);
  if (ec) {
    net::noteIfOutOfDescriptors(ec);
    co_return std::make_pair(common::Error("dial tcp " + where + ": connect: " + ec.message()), std::move(socket));
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_pair(common::Error(), std::move(socket));
}

namespace {

// A tunnel through the proxy to target, for TLS with the target inside it.
asio::awaitable<common::Error> openTunnel(AnyStream& stream, const ProxyURL& proxy, const std::string& target) {
  proxydialer::BasicAuthenticator basic({proxy.user, proxy.password}, /*answerChallenge=*/false);
  proxydialer::HttpConnect::Options options;
  options.fields = {{"User-Agent", defaultUserAgent()}};
  options.authenticator = &basic;
  proxydialer::HttpConnect connect(std::move(options));
  proxydialer::StreamOf toProxy(stream);
  auto answer = co_await connect.open(toProxy, target);
  if (answer.error) co_return "proxyconnect: " + answer.error.message();
  if (answer.status != 200) co_return std::to_string(answer.status) + " " + answer.reason;
  // Bytes after the proxy's 200 cannot be the target's (TLS waits for our
  // hello first): they are dropped, as they always were.
  co_return common::NoError;
}

}  // namespace

asio::awaitable<std::pair<common::Error, tcp::socket>> Transport::dialDirect(const Route& route, Attempt& tried) {
  std::pair<common::Error, tcp::socket> dialled{common::NoError, tcp::socket(co_await asio::this_coro::executor)};
  if (access_ == nullptr) {
    dialled = co_await dialTcp(route.host, route.port);
  } else {
    Admission admission = co_await admit(*access_, route.host, route.portNumber);
    if (admission.refusedBy) {
      tried.refusedBy = std::move(admission.refusedBy);
      dialled.first = "dial tcp " + route.hostPort() + ": refused by the access rules";
      co_return dialled;
    }
    if (admission.error) {
      dialled.first = admission.error;
      co_return dialled;
    }
    dialled = co_await connectTcp(admission.endpoints, route.hostPort());
  }
  // Checked on the connection, after the dial's own lookup: numeric and
  // other spellings of the proxy's address end up here too.
  if (!dialled.first && ownEndpoints_ != nullptr && ownEndpoints_->reachedBy(dialled.second)) {
    tried.reachedProxy = true;
    dialled.first = "dial tcp " + route.hostPort() + ": the target is this proxy";
  }
  co_return dialled;
}

asio::awaitable<common::Error> Transport::dialProxy(const Route& route, AnyStream& stream) {
  const ProxyURL& proxy = *route.proxy;
  auto [error, socket] = co_await dialTcp(proxy.host, std::to_string(proxy.port));
  if (error) co_return "proxyconnect tcp: " + *error;
  stream = AnyStream::tcpStream(std::move(socket));
  if (proxy.scheme == "https") {
    stream = AnyStream::tlsStream(std::move(stream), proxy.host);
    if (auto ec = co_await tlsHandshake(stream)) co_return "proxyconnect tls: " + ec.message();
  }
  if (route.scheme == "https") co_return co_await openTunnel(stream, proxy, route.hostPort());
  co_return common::NoError;
}

asio::awaitable<std::pair<common::Error, std::unique_ptr<TargetConnection>>> Transport::dial(const Route& route,
                                                                                                Attempt& tried) {
  using Result = std::pair<common::Error, std::unique_ptr<TargetConnection>>;
  auto connection = std::make_unique<TargetConnection>();
  connection->key = route.key;
  connection->buffer.reserve(kHeadRead);
  if (!route.proxy) {
    auto [error, socket] = co_await dialDirect(route, tried);
    if (error) co_return Result{error, nullptr};
    connection->stream = AnyStream::tcpStream(std::move(socket));
  } else if (auto error = co_await dialProxy(route, connection->stream)) {
    co_return Result{error, nullptr};
  }
  if (route.scheme == "https") {
    connection->stream = AnyStream::tlsStream(std::move(connection->stream), route.host);
    if (auto ec = co_await tlsHandshake(connection->stream)) co_return Result{"tls: " + ec.message(), nullptr};
  }
  co_return Result{common::NoError, std::move(connection)};
}

void Transport::putIdle(std::unique_ptr<TargetConnection> connection) {
  TargetPool::of(connection->stream.socket().get_executor()).put(std::move(connection), idleTime_);
}

common::Error Transport::routeFor(const RequestURL& url, Route& route) const {
  route.scheme = url.Scheme;
  if (route.scheme != "http" && route.scheme != "https") return "unsupported protocol scheme \"" + route.scheme + "\"";
  if (url.Host.empty()) return "no Host in request URL";
  net::HostPort target;
  if (auto error = net::parseHostPort(url.Host, route.scheme == "https" ? 443 : 80, target)) return error;
  route.host = target.Host;
  route.port = std::to_string(target.Port);
  route.portNumber = target.Port;
  if (auto error = environment_.proxyFor(route.scheme, route.host, route.port, route.proxy)) return "proxy: " + *error;
  route.key = poolPrefix_ + route.scheme + "://" + route.hostPort();
  if (route.proxy) {
    route.key += "|" + route.proxy->scheme + "://" + route.proxy->hostPort() + "|" + route.proxy->basicAuthorization();
  }
  return common::NoError;
}

// The request as it goes out, the same on every connection it is tried on.
struct Transport::Outgoing {
  std::shared_ptr<Upload::Head> head = std::make_shared<Upload::Head>();
  std::shared_ptr<RequestBody> body;
  bool requestedGzip = false;
  bool headOnly = false;  // HEAD: the answer has no body
};

namespace {

void copyFields(const http::fields& from, Upload::Head& to) {
  for (const auto& field : from) {
    auto name = field.name();
    if (name == http::field::host || name == http::field::transfer_encoding || name == http::field::content_length) continue;
    to.insert(field.name_string(), field.value());
  }
}

asio::awaitable<error_code> writeHeadOnly(AnyStream& stream, Upload::Head& head) {
  head.body().data = nullptr;
  head.body().size = 0;
  head.body().more = false;
  http::request_serializer<http::buffer_body> serializer(head);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, useTuple);
  co_return ec;
}

// Reads the head of the final answer (or of a 101), skipping interim ones;
// a 100 Continue lets the upload, if any, send the body.
// answered: whether any byte of an answer arrived.
asio::awaitable<error_code> readAnswerHead(TargetConnection& connection, std::optional<http::response_parser<http::buffer_body>>& parser,
                                           bool headOnly, Upload* upload, bool& answered) {
  for (;;) {
    parser.emplace();
    parser->header_limit(1024 * 1024);
    parser->body_limit(boost::none);
    if (headOnly) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(connection.stream, connection.buffer, *parser, useTuple);
    if (ec) {
      answered = answered || connection.buffer.size() > 0 || ec == http::error::partial_message;
      co_return ec;
    }
    answered = true;
    unsigned status = parser->get().result_int();
    // Three digits, but no status: as broken as a garbled status line.
    if (status < 100 || status > 599) co_return http::error::bad_status;
    if (status >= 200 || status == 101) co_return error_code();
    if (status == 100 && upload != nullptr) upload->proceed();
  }
}

std::string failureText(const std::string& step, const error_code& ec) {
  if (closedByTarget(ec)) return step + ": connection closed by target (EOF)";
  return step + ": " + ec.message();
}

}  // namespace

Transport::Outgoing Transport::outgoing(Request& request, const Route& route) {
  Outgoing out;
  auto& head = *out.head;
  head.method_string(request.Method);
  head.version(11);
  head.target(route.viaProxy() ? request.URL.AbsoluteURI() : request.URL.RequestURI());
  copyFields(*request.Header, head);
  head.set(http::field::host, request.URL.Host);
  if (head.find(http::field::user_agent) == head.end()) head.set(http::field::user_agent, defaultUserAgent());
  out.headOnly = request.Method == "HEAD";
  out.requestedGzip = !out.headOnly && head.find(http::field::range) == head.end() && head.find(http::field::accept_encoding) == head.end();
  if (out.requestedGzip) head.set(http::field::accept_encoding, "gzip");
  if (route.viaProxy()) {
    auto authorization = proxydialer::basicAuthorization({route.proxy->user, route.proxy->password});
    if (!authorization.empty()) head.set(http::field::proxy_authorization, authorization);
  }
  if (request.HasBody()) {
    out.body = std::make_shared<RequestBody>(request);
    if (auto length = request.ContentLength()) {
      head.content_length(*length);
    } else {
      head.chunked(true);
    }
  }
  return out;
}

asio::awaitable<Transport::Attempt> Transport::attempt(const Route& route, Outgoing& out) {
  Attempt result;
  auto connection = TargetPool::of(co_await asio::this_coro::executor).take(route.key);
  bool reused = connection != nullptr;
  if (!connection) {
    std::tie(result.error, connection) = co_await dial(route, result);
    if (result.error) co_return result;
  }
  std::string failedStep = "write request";
  std::shared_ptr<Upload> upload;
  error_code ec;
  if (out.body) {
    out.body->rewind();
    // The body goes out while the answer is read.
    upload = std::make_shared<Upload>(out.head, out.body);
    upload->start(connection->stream);
  } else {
    ec = co_await writeHeadOnly(connection->stream, *out.head);
  }
  auto response = std::make_unique<Response>();
  bool answered = false;
  if (!ec) {
    failedStep = "read response";
    ec = co_await readAnswerHead(*connection, response->parser_, out.headOnly, upload.get(), answered);
  }
  // Whatever came, answer or failure, the device's 100 Continue is either
  // out or never sent before anything else is written to the device.
  if (upload) co_await upload->answered();
  if (ec && upload) {
    upload->stop();
    co_await upload->finished();
    if (upload->deviceError()) co_return Attempt{nullptr, "read request body: " + upload->deviceError().message()};
    if (upload->targetError()) {
      failedStep = "write request";
      ec = upload->targetError();
    }
  }
  if (ec) {
    result.error = failureText(failedStep, ec);
    result.lostUnanswered = reused && !answered;
    co_return result;
  }
  if (upload) response->answeredEarly_ = !upload->complete();
  response->upload_ = std::move(upload);
  response->transport_ = this;
  response->connection_ = std::move(connection);
  result.response = std::move(response);
  co_return result;
}

void Response::takeHead(bool requestedGzip) {
  auto& head = parser_->get();
  StatusCode = head.result_int();
  Status = std::to_string(head.result_int()) + " " + std::string(head.reason());
  auto encoding = head.find(http::field::content_encoding);
  bool decode = requestedGzip && encoding != head.end() && beast::iequals(encoding->value(), "gzip");
  for (const auto& field : head) {
    auto name = field.name();
    if (name == http::field::transfer_encoding) continue;
    if (decode && (name == http::field::content_encoding || name == http::field::content_length)) continue;
    Header.insert(field.name_string(), field.value());
  }
  if (decode) gzip_ = std::make_unique<GzipDecoder>();
}

asio::awaitable<RoundTripResult> Transport::RoundTrip(Request& request) {
  Route route;
  if (auto error = routeFor(request.URL, route)) co_return RoundTripResult{nullptr, error};
  // By name before anything else; through an upstream proxy, which makes
  // the lookup, by name alone.
  if (access_ != nullptr) {
    RefusedBy refusedBy;
    if (route.proxy) {
      refusedBy = admitName(*access_, route.host, route.portNumber);
    } else {
      bool allowedByName = false;
      refusedBy = access_->refusesName(route.host, route.portNumber, allowedByName);
    }
    if (refusedBy) co_return RoundTripResult{nullptr, "refused by the access rules", false, std::move(refusedBy)};
  }
  Outgoing out = outgoing(request, route);
  // The first piece of the body is in hand before a kept-open connection is
  // chosen, so the connection is checked just before it carries the request.
  // A device that awaits a 100 Continue sends nothing before the target
  // asked for the body (Upload).
  if (out.body && !out.body->awaitsContinue()) {
    if (auto readError = co_await out.body->prime()) co_return RoundTripResult{nullptr, "read request body: " + readError.message()};
  }
  // A request that failed on a kept-open connection before any answer is
  // sent again on a fresh one (the target may have closed the connection
  // just as it went out) when that is safe: an idempotent method, and the
  // body, if any, still held whole.
  bool mayResend = idempotent(request.Method);
  for (;;) {
    Attempt tried = co_await attempt(route, out);
    if (tried.response) {
      tried.response->takeHead(out.requestedGzip);
      co_return RoundTripResult{std::move(tried.response), common::NoError};
    }
    if (tried.lostUnanswered && mayResend && (!out.body || out.body->replayable())) continue;
    co_return RoundTripResult{nullptr, tried.error, tried.reachedProxy, std::move(tried.refusedBy)};
  }
}

Response::~Response() {
  // Only a response that was never closed still sends; its sending must not
  // outlive the connection.
  if (upload_) upload_->stop();
}

// Reads body bytes with the chunking removed but any compression kept. Zero bytes without an error
// mean the end, and after a failure each further call fails too.
asio::awaitable<ReadResult> Response::readRaw(asio::mutable_buffer buffer) {
  auto& parser = *parser_;
  if (failed_) co_return ReadResult{asio::error::broken_pipe, 0};
  if (parser.is_done()) co_return ReadResult{};
  if (connection_->buffer.capacity() < kBodyRead) connection_->buffer.reserve(kBodyRead);
  for (;;) {
    parser.get().body().data = buffer.data();
    parser.get().body().size = buffer.size();
    auto [ec, n] = co_await http::async_read_some(connection_->stream, connection_->buffer, parser, useTuple);
    // The parser lowers size to the room left over: with 1000 bytes offered and 400 left, 600 were
    // read.
    std::size_t got = buffer.size() - parser.get().body().size;
    // need_buffer only says that the caller's buffer is used up, not that the exchange failed.
    if (ec == http::error::need_buffer) ec = {};
    if (got > 0) co_return ReadResult{{}, got};
    if (ec) {
      failed_ = true;
      co_return ReadResult{ec, 0};
    }
    // A read may consume only chunk framing and yield no body bytes; the loop then goes on, since
    // returning 0 would signal the end.
    if (parser.is_done()) co_return ReadResult{};
  }
}

asio::awaitable<ReadResult> Response::Read(asio::mutable_buffer buffer) {
  if (!gzip_) co_return co_await readRaw(buffer);
  for (;;) {
    // pending_ is the part of compressed_ not yet decoded. It is used up before the next read, as
    // one compressed piece can fill the caller's buffer several times.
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
    // pending_ is empty at this point, so overwriting the memory it points into loses nothing.
    compressed_.resize(kCopyBuffer);
    auto [ec, n] = co_await readRaw(asio::buffer(compressed_));
    if (ec) co_return ReadResult{ec, 0};
    if (n == 0) {
      // The HTTP body can end properly while the gzip data inside is cut short; eof as an error
      // keeps that apart from a normal end.
      if (gzip_->truncated()) co_return ReadResult{asio::error::eof, 0};
      co_return ReadResult{};
    }
    pending_ = std::string_view(compressed_.data(), n);
  }
}

// The parser may have finished while decoded bytes are still to come, so with gzip the pending
// input and the decoder's state count too.
bool Response::Done() const {
  if (failed_ || !parser_ || !parser_->is_done()) return false;
  return !gzip_ || (pending_.empty() && !gzip_->truncated());
}

asio::awaitable<common::Error> Response::Close() {
  if (upload_) {
    upload_->stop();  // the answer is complete: what the target has not read, it does not want
    co_await upload_->finished();
  }
  // Empty after SwitchedConnection or an earlier Close, which makes a repeated call do nothing.
  if (!connection_) co_return common::NoError;
  bool requestWhole = !upload_ || (upload_->complete() && !answeredEarly_);
  // Nothing of this exchange may spill into the next one on the connection. If only 600 of an
  // answer's 1000 bytes were read, is_done is false and the connection is closed, as the other 400
  // would be taken for the next answer.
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
  // Bytes that arrived behind the 101 head are in this buffer and no longer on the socket. They
  // are copied out first, because the buffer goes with the connection.
  auto rest = connection_->buffer.data();
  result.early.assign(static_cast<const char*>(rest.data()), rest.size());
  result.stream = std::move(connection_->stream);
  connection_.reset();
  co_return result;
}

}  // namespace bridgeproxy
