#include "bridgeproxy/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <future>

#include "asio/host_port.h"
#include "asio/listener.h"
#include "asio/loop_pool.h"
#include "asio/relay.h"
#include "bridgeproxy/proxy_server.h"
#include "bridgeproxy/transport.h"
#include "common/calendar_time.h"
#include "status/session_counters.h"

namespace bridgeproxy {

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// A request body the handler left unread is drained up to this much so the
// connection can carry the next request; beyond it the connection closes.
constexpr std::size_t kDrainLimit = 256 * 1024;
// The largest request head read.
constexpr std::size_t kHeadLimit = 64 * 1024;
// Closing a connection with unread bytes from the client makes the system
// send a reset, which can destroy the reply before the client has read it.
// So after the reply the connection is half-closed and what the client still
// sends is read and dropped until it closes too, for a bounded time: at most
// this long in all, and this long without a byte (the common lingering
// close bounds).
constexpr auto kLingerTotal = std::chrono::seconds(30);
constexpr auto kLingerIdle = std::chrono::seconds(5);

bool hasToken(std::string_view value, std::string_view token) {
  for (auto const& part : http::token_list{value}) {
    if (beast::iequals(part, token)) return true;
  }
  return false;
}

// A Transfer-Encoding makes the body run to the end of its last coding,
// and only "chunked" has an end the proxy can find (a Content-Length beside
// it does not count). An HTTP/1.0 request cannot be chunked at all.
bool framedSafely(const http::request_parser<http::buffer_body>& parser) {
  const auto& head = parser.get();
  if (head.find(http::field::transfer_encoding) == head.end()) return true;
  return head.version() >= 11 && parser.chunked();
}

// A Content-Length the reply declares, when it is a number.
std::optional<std::uint64_t> contentLength(const http::fields& fields) {
  auto field = fields.find(http::field::content_length);
  if (field == fields.end()) return std::nullopt;
  std::uint64_t length = 0;
  auto text = field->value();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

std::string httpDate() {
  const std::tm utc = common::utcCalendarTime(std::time(nullptr));
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

}  // namespace

bool Request::HasBody() const { return !connection->parser_->is_done(); }

std::optional<std::uint64_t> Request::ContentLength() const {
  auto length = connection->parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool Request::AwaitsContinue() const {
  return connection->expectsContinue_ && !connection->continueSent_ && !connection->parser_->is_done();
}

asio::awaitable<error_code> Request::SendContinue() {
  if (!AwaitsContinue()) co_return error_code{};
  connection->continueSent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(connection->socket_, asio::buffer(kContinue), useTuple);
  co_return ec;
}

asio::awaitable<ReadResult> Request::ReadBody(asio::mutable_buffer buffer) {
  Connection& c = *connection;
  auto& parser = *c.parser_;
  if (parser.is_done() || buffer.size() == 0) co_return ReadResult{};
  if (auto ec = co_await SendContinue()) co_return ReadResult{ec, 0};
  for (;;) {
    parser.get().body().data = buffer.data();
    parser.get().body().size = buffer.size();
    auto [ec, n] = co_await http::async_read_some(c.socket_, c.buffer_, parser, useTuple);
    std::size_t got = buffer.size() - parser.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (got > 0) co_return ReadResult{{}, got};
    if (ec) co_return ReadResult{ec, 0};
    if (parser.is_done()) co_return ReadResult{};
  }
}

void Request::CancelBodyRead() {
  error_code ignored;
  connection->socket_.cancel(ignored);
}

asio::awaitable<void> Request::Departure() { co_await connection->untilClientLeaves(); }

ResponseWriter::ResponseWriter(Connection& connection) : connection_(connection) {}

void ResponseWriter::WriteHeader(unsigned status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::prepareHead() {
  if (headPrepared_) return;
  headPrepared_ = true;
  if (status_ == 0) status_ = 200;
  response_.version(11);
  response_.result(status_);
  if (response_.reason() == "<unknown-status>") response_.reason("status code " + std::to_string(status_));
  response_.erase(http::field::transfer_encoding);
  if (response_.find(http::field::date) == response_.end()) response_.set(http::field::date, httpDate());
  bodyAllowed_ = connection_.parser_->get().method() != http::verb::head && status_ >= 200 && status_ != 204 &&
                 status_ != 304;
  declaredLength_ = contentLength(response_);
  frame(connectionMayStayOpen());
  serializer_.emplace(response_);
}

bool ResponseWriter::connectionMayStayOpen() const {
  const auto& parser = *connection_.parser_;
  if (!parser.keep_alive()) return false;
  if (!parser.is_done()) {
    // The reply comes before the request body was read (an early answer, a
    // refusal): more than the drain takes, or an unknown rest, ends the
    // connection, and the client should know.
    auto rest = parser.content_length_remaining();
    if (!rest || *rest > kDrainLimit) return false;
    // Nor is a body asked for after the answer (skipUnreadBody).
    if (connection_.expectsContinue_ && !connection_.continueSent_) return false;
  }
  auto field = response_.find(http::field::connection);
  return field == response_.end() || !hasToken(field->value(), "close");
}

void ResponseWriter::frame(bool keepAlive) {
  const unsigned version = connection_.parser_->get().version();
  if (bodyAllowed_ && !declaredLength_) {
    if (version >= 11) {
      response_.chunked(true);
    } else {
      keepAlive = false;  // the end of the body is the end of the connection
    }
  }
  if (!keepAlive) {
    closeAfter_ = true;
    response_.erase(http::field::connection);
    if (version >= 11) response_.set(http::field::connection, "close");
  } else if (version < 11 && response_.find(http::field::connection) == response_.end()) {
    response_.set(http::field::connection, "keep-alive");
  }
}

asio::awaitable<error_code> ResponseWriter::Write(asio::const_buffer data, bool last) {
  if (failed_ || hijacked_) co_return asio::error::broken_pipe;
  prepareHead();
  if (!bodyAllowed_ || data.size() == 0) co_return error_code{};
  if (declaredLength_ && written_ + data.size() > *declaredLength_) {
    // More than the declared length would corrupt the framing.
    failed_ = true;
    co_return asio::error::message_size;
  }
  response_.body().data = const_cast<void*>(data.data());
  response_.body().size = data.size();
  // The last piece goes out with the end of the body (the last chunk) in
  // the same write.
  response_.body().more = !last;
  auto [ec, n] = co_await http::async_write(connection_.socket_, *serializer_, useTuple);
  if (ec == http::error::need_buffer) ec = {};
  headSent_ = true;
  if (ec) {
    failed_ = true;
    co_return ec;
  }
  written_ += data.size();
  co_return error_code{};
}

asio::awaitable<error_code> ResponseWriter::finish() {
  if (hijacked_) co_return error_code{};
  if (failed_) co_return asio::error::broken_pipe;
  prepareHead();
  if (!serializer_->is_done()) {
    response_.body().data = nullptr;
    response_.body().size = 0;
    response_.body().more = false;
    auto [ec, n] = co_await http::async_write(connection_.socket_, *serializer_, useTuple);
    headSent_ = true;
    if (ec) {
      failed_ = true;
      co_return ec;
    }
  }
  if (bodyAllowed_ && declaredLength_ && written_ != *declaredLength_) closeAfter_ = true;  // body cut short
  co_return error_code{};
}

asio::awaitable<void> ResponseWriter::Abort() {
  if (failed_ || hijacked_) co_return;
  prepareHead();
  if (!headSent_) co_await http::async_write_header(connection_.socket_, *serializer_, useTuple);
  headSent_ = true;
  failed_ = true;
}

std::pair<std::optional<Hijacked>, common::Error> ResponseWriter::Hijack() {
  if (hijacked_) return {std::nullopt, "Cannot hijack connection connection already taken over"};
  if (headSent_) return {std::nullopt, "Cannot hijack connection response already written"};
  hijacked_ = true;
  auto data = connection_.buffer_.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  connection_.buffer_.consume(data.size());
  return {Hijacked{std::move(connection_.socket_), std::move(buffered)}, common::NoError};
}

Connection::Connection(ClientStream socket, ProxyHttpServer& handler, const ConnectionDeadlines& deadlines)
    : socket_(std::move(socket)),
      handler_(handler),
      deadlines_(deadlines),
      watch_(std::make_shared<Watch>(socket_.get_executor(), &socket_)) {
  // Room for a whole request head in one read (the buffer otherwise starts
  // at 512 bytes and grows a read at a time).
  buffer_.reserve(16 * 1024);
}

asio::awaitable<void> Connection::replyBadRequest() {
  ::status::ProxyReplies().CountStatus(400);
  static constexpr std::string_view kBadRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  co_await asio::async_write(socket_, asio::buffer(kBadRequest), useTuple);
}

asio::awaitable<void> Connection::run() {
  struct StopWatch {
    Watch& watch;
    ~StopWatch() {
      watch.socket = nullptr;
      watch.timer.cancel();
    }
  } stopWatch{*watch_};
  expectClientWithin(deadlines_.head);  // the first head is timed from the start
  watch(watch_, std::min(deadlines_.head, deadlines_.idle));
  co_await serveRequests();
}

void Connection::expectClientWithin(std::chrono::milliseconds limit) {
  watch_->deadline = Clock::now() + limit;
  watch_->timedOut = false;
}

void Connection::watch(const std::shared_ptr<Watch>& state, std::chrono::milliseconds tick) {
  // Woken at least every tick, so that no deadline set meanwhile comes
  // before the wake-up: the timer is never re-armed for each request.
  state->timer.expires_at(std::min(state->deadline, Clock::now() + tick));
  state->timer.async_wait([state, tick](error_code) {
    if (state->socket == nullptr) return;  // the connection has ended
    if (Clock::now() >= state->deadline) {
      state->deadline = Clock::time_point::max();
      state->timedOut = true;
      error_code ignored;
      state->socket->cancel(ignored);
    }
    watch(state, tick);
  });
}

asio::awaitable<void> Connection::serveRequests() {
  error_code ignored;
  socket_.sendAtOnce();
  After after = After::nextRequest;
  for (bool first = true; after == After::nextRequest; first = false) {
    // A kept-open connection waits for its next request first, unless it
    // was read ahead while the last one was served.
    if (!first && buffer_.size() == 0 && !co_await nextRequestArrives()) co_return;
    after = co_await serveRequest(first);
  }
  if (after == After::handedOver) co_return;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (after == After::closeAfterRefusal || !parser_->is_done()) co_await lingerUntilClientCloses();
  socket_.close(ignored);
}

asio::awaitable<bool> Connection::nextRequestArrives() {
  expectClientWithin(deadlines_.idle);
  auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
  if (waitError && watch_->timedOut) {
    error_code ignored;
    socket_.close(ignored);  // nothing unread that a reset could destroy
    co_return false;
  }
  co_return true;
}

asio::awaitable<Connection::After> Connection::serveRequest(bool first) {
  parser_.emplace();
  parser_->header_limit(kHeadLimit);
  parser_->body_limit(boost::none);  // bodies are streamed, never held
  continueSent_ = false;
  if (!first) expectClientWithin(deadlines_.head);
  if (error_code readError = co_await readHead()) {
    co_await replyToUnreadHead(readError);
    co_return After::close;
  }
  if (!framedSafely(*parser_)) {
    // The end of the body is unknown: what follows cannot be read as the
    // next request, so the connection ends after the refusal.
    co_await replyBadRequest();
    co_return After::closeAfterRefusal;
  }
  Request request;
  if (!requestFromHead(request)) {
    co_await replyBadRequest();
    co_return After::close;
  }
  ResponseWriter writer(*this);
  co_await handler_.ServeHTTP(writer, request);
  if (writer.hijacked()) {
    // CONNECT counts its own outcome; any other request taken over was
    // switched to another protocol.
    if (request.Method != "CONNECT") ::status::ProxyReplies().CountStatus(101);
    co_return After::handedOver;
  }
  auto finishError = co_await writer.finish();
  if (!writer.countedByHandler()) ::status::ProxyReplies().CountStatus(writer.status());
  if (finishError || !writer.reusable()) co_return After::close;
  co_return co_await skipUnreadBody(request) ? After::nextRequest : After::close;
}

asio::awaitable<error_code> Connection::readHead() {
  auto [readError, n] = co_await http::async_read_header(socket_, buffer_, *parser_, useTuple);
  watch_->deadline = Clock::time_point::max();  // nothing is timed while a request is served
  if (readError && watch_->timedOut) readError = asio::error::timed_out;
  co_return readError;
}

asio::awaitable<void> Connection::replyToUnreadHead(error_code readError) {
  bool peerGone = readError == http::error::end_of_stream || readError == http::error::partial_message ||
                  readError == asio::error::eof || readError == asio::error::connection_reset;
  if (readError == asio::error::timed_out) {
    static constexpr std::string_view kTimedOut =
        "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "408 Request Timeout";
    ::status::ProxyReplies().CountStatus(408);
    co_await asio::async_write(socket_, asio::buffer(kTimedOut), useTuple);
  } else if (readError == http::error::header_limit) {
    static constexpr std::string_view kTooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n431 Request Header Fields Too Large";
    ::status::ProxyReplies().CountStatus(431);
    co_await asio::async_write(socket_, asio::buffer(kTooLarge), useTuple);
  } else if (!peerGone) {
    co_await replyBadRequest();
  }
}

bool Connection::requestFromHead(Request& request) {
  auto& head = parser_->get();
  request.Method = std::string(head.method_string());
  if (parseRequestURL(request.Method, head.target(), request.URL)) return false;
  request.Host = !request.URL.Host.empty() ? request.URL.Host : std::string(head[http::field::host]);
  request.Version = head.version();
  request.Header = &head.base();
  request.connection = this;
  auto expect = head.find(http::field::expect);
  expectsContinue_ = head.version() >= 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue");
  return true;
}

asio::awaitable<bool> Connection::skipUnreadBody(Request& request) {
  if (parser_->is_done()) co_return true;
  // Skip what the handler left of the body, as long as that is cheap,
  // but never ask for it with a 100 Continue.
  if (expectsContinue_ && !continueSent_) co_return false;
  std::vector<char> scratch(16 * 1024);
  std::size_t drained = 0;
  while (!parser_->is_done() && drained < kDrainLimit) {
    auto [ec, got] = co_await request.ReadBody(asio::buffer(scratch));
    if (ec || got == 0) break;
    drained += got;
  }
  co_return parser_->is_done();
}

asio::awaitable<void> Connection::lingerUntilClientCloses() {
  using namespace asio::experimental::awaitable_operators;
  auto executor = socket_.get_executor();
  auto end = std::chrono::steady_clock::now() + kLingerTotal;
  std::vector<char> scratch(64 * 1024);
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_at(std::min(end, std::chrono::steady_clock::now() + kLingerIdle));
    auto outcome = co_await (socket_.async_read_some(asio::buffer(scratch), useTuple) || timer.async_wait(useTuple));
    if (outcome.index() != 0) co_return;  // the time is up
    auto [ec, n] = std::get<0>(outcome);
    if (ec || n == 0) co_return;
  }
}

asio::awaitable<void> Connection::untilClientLeaves() {
  error_code ec;
  socket_.non_blocking(true, ec);
  // Bytes that come meanwhile start the next request. They are read ahead
  // into the buffer its head is parsed from, so that a close or reset
  // behind them is still seen; past a head's worth, the watch ends.
  while (buffer_.size() < kHeadLimit) {
    auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
    if (waitError) co_return;
    const std::size_t n = socket_.read_some(buffer_.prepare(kHeadLimit - buffer_.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) {
      // An end of stream alone is a half-close: the device has sent all it
      // will and still reads the answer. Only a hang-up is leaving.
      co_await net::untilHungUp(socket_);
      co_return;
    }
    if (ec || n == 0) co_return;
    buffer_.commit(n);
  }
  asio::steady_timer never(socket_.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(useTuple);
}

namespace {
std::unique_ptr<net::LoopPool> ownLoops(int threads) {
  return threads > 0 ? std::make_unique<net::LoopPool>(static_cast<std::size_t>(threads)) : nullptr;
}
}  // namespace

HttpServer::HttpServer(ProxyHttpServer& handler, int threads, ConnectionDeadlines deadlines)
    : handler_(handler),
      deadlines_(deadlines),
      ownLoops_(ownLoops(threads)),
      loops_(ownLoops_ ? *ownLoops_ : net::programLoops()),
      home_(loops_.next()),
      acceptor_(home_) {}

HttpServer::~HttpServer() = default;

common::Error HttpServer::Listen(const std::string& address) {
  net::HostPort where;
  if (auto error = net::parseHostPort(address, where)) return "listen tcp " + address + ": " + *error;
  error_code ec;
  auto ip = asio::ip::make_address(where.Host, ec);
  if (ec) return "listen tcp " + address + ": not an IP address";
  auto [listener, error] = net::Listener::Bind(tcp::endpoint(ip, where.Port));
  if (error) return error;
  return Listen(std::move(listener));
}

common::Error HttpServer::Listen(net::Listener listener) {
  if (!listener.IsOpen()) return "listen tcp: no socket";
  acceptor_ = listener.TakeOn(home_.get_executor());
  error_code ec;
  // Requests whose target is this endpoint are refused.
  if (auto local = acceptor_.local_endpoint(ec); !ec) handler_.ownEndpoints.add(local);
  return common::NoError;
}

unsigned short HttpServer::Port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

asio::awaitable<void> HttpServer::acceptLoop() {
  net::AcceptHandlers handlers;
  handlers.nextExecutor = [this] { return asio::any_io_executor(loops_.next().get_executor()); };
  handlers.accepted = [this](tcp::socket socket) { serve(ClientStream(std::move(socket))); };
  const error_code broken = co_await net::acceptConnections(acceptor_, std::move(handlers));
  if (broken && !stopped_) failure_ = "accept tcp: " + broken.message();
}

void HttpServer::serve(ClientStream stream) {
  auto executor = stream.get_executor();
  asio::co_spawn(
      executor,
      [](ClientStream client, ProxyHttpServer& handler, ConnectionDeadlines deadlines) -> asio::awaitable<void> {
        Connection connection(std::move(client), handler, deadlines);
        co_await connection.run();
      }(std::move(stream), handler_, deadlines_),
      [](std::exception_ptr) {});  // an unexpected failure drops only this connection
}

void HttpServer::Adopt(net::FarEnd stream) {
  auto& context = loops_.next();
  // Made on its own loop's thread, as an accepted connection is.
  asio::post(context, [this, &context, stream = std::move(stream)]() mutable {
    serve(ClientStream(net::InProcessSocket(context.get_executor(), std::move(stream))));
  });
}

common::Error HttpServer::Serve() {
  std::promise<common::Error> ended;
  auto outcome = ended.get_future();
  // On the acceptor's loop, as everything else that touches it.
  asio::co_spawn(
      home_,
      [this]() -> asio::awaitable<common::Error> {
        if (!acceptor_.is_open()) co_return stopped_ ? common::NoError : common::Error("serve: not listening");
        co_await acceptLoop();
        co_return failure_;
      },
      [&ended](std::exception_ptr failure, common::Error error) {
        ended.set_value(failure ? common::Error("serve: unexpected failure") : std::move(error));
      });
  common::Error error = outcome.get();
  if (ownLoops_) ownLoops_->stop();
  return error;
}

void HttpServer::Stop() {
  asio::post(home_, [this] {
    stopped_ = true;
    error_code ignored;
    acceptor_.close(ignored);
  });
}

namespace {
common::Error serveListening(HttpServer& server, const Listening& listening) {
  if (listening) listening([&server](net::FarEnd stream) { server.Adopt(std::move(stream)); });
  return server.Serve();
}
}  // namespace

common::Error ListenAndServe(const std::string& address, ProxyHttpServer& handler, const Listening& listening) {
  HttpServer server(handler);
  if (auto error = server.Listen(address)) return error;
  return serveListening(server, listening);
}

common::Error ListenAndServe(net::Listener listener, ProxyHttpServer& handler, const Listening& listening) {
  HttpServer server(handler);
  if (auto error = server.Listen(std::move(listener))) return error;
  return serveListening(server, listening);
}

}  // namespace bridgeproxy
