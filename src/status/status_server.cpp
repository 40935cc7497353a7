#include "status/status_server.h"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "asio/listener.h"

namespace status {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an operation return its error as the first value instead of throwing, so the coroutines
// can deal with it in place.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Shared with its coroutines: they may still be finishing on the loop after
// the server is gone.
struct StatusServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& loop, Routes r, ServerLimits l)
      : routes(std::move(r)), limits(l), context(loop), acceptor(context) {}

  asio::awaitable<void> acceptLoop() {
    net::AcceptHandlers handlers;
    handlers.accepted = [this](tcp::socket socket) {
      if (open >= limits.connections) {
        error_code ignored;
        socket.close(ignored);
        return;
      }
      ++open;
      asio::co_spawn(context, serve(std::move(socket)),
                     [self = shared_from_this()](std::exception_ptr) { --self->open; });
    };
    co_await net::acceptConnections(acceptor, std::move(handlers));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    const Served tracked(*this, stream.socket());
    beast::flat_buffer buffer(limits.headerBytes + limits.bodyBytes);
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
      parser.body_limit(limits.bodyBytes);
      stream.expires_after(limits.requestTime);
      auto [readError, n] = co_await http::async_read(stream, buffer, parser, useTuple);
      http::response<http::string_body> response;
      if (readError) {
        // The client's turn is over: a bad request gets a reason, a client
        // that went quiet or away gets nothing.
        static const auto& parseErrors = http::make_error_code(http::error::bad_target).category();
        const bool badRequest = readError.category() == parseErrors && readError != http::error::end_of_stream &&
                                readError != http::error::partial_message;
        if (!badRequest) break;
        if (readError == http::error::header_limit) {
          response.result(http::status::request_header_fields_too_large);
          response.body() = "request header too large\n";
        } else if (readError == http::error::body_limit) {
          response.result(http::status::payload_too_large);
          response.body() = "request body too large\n";
        } else {
          response.result(http::status::bad_request);
          response.body() = "bad request\n";
        }
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.keep_alive(false);
      } else {
        const auto& request = parser.get();
        Reply reply = answer(routes, request.method_string(), request.target());
        response.result(reply.Status);
        response.set(http::field::content_type, reply.ContentType);
        if (reply.Status == 405) response.set(http::field::allow, "GET");
        // A reply to HEAD has no body, whatever it says.
        if (request.method() != http::verb::head) response.body() = std::move(reply.Body);
        response.keep_alive(request.keep_alive());
      }
      response.version(11);
      response.set(http::field::cache_control, "no-store");
      response.prepare_payload();
      stream.expires_after(limits.requestTime);
      auto [writeError, written] = co_await http::async_write(stream, response, useTuple);
      if (writeError || !response.keep_alive()) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }

  // Ends the accept loop and every connection being served.
  void close() {
    error_code ignored;
    acceptor.close(ignored);
    for (tcp::socket* socket : served) socket->close(ignored);
  }

  // A connection being served, for close.
  struct Served {
    Served(Impl& i, tcp::socket& s) : impl(i), socket(s) { impl.served.insert(&socket); }
    ~Served() { impl.served.erase(&socket); }
    Impl& impl;
    tcp::socket& socket;
  };

  Routes routes;
  ServerLimits limits;
  asio::io_context& context;
  tcp::acceptor acceptor;
  // Touched on the loop only, once started.
  int open = 0;  // connections being served
  std::set<tcp::socket*> served;
  bool started = false;
};

StatusServer::StatusServer(asio::io_context& loop, Routes routes, ServerLimits limits)
    : impl_(std::make_shared<Impl>(loop, std::move(routes), limits)) {}

StatusServer::~StatusServer() { Stop(); }

common::Error StatusServer::Listen(const ListenAddress& address) {
  error_code ec;
  const auto ip = asio::ip::make_address(address.Host, ec);
  if (ec) return "listen tcp " + address.Host + ":" + std::to_string(address.Port) + ": not an IP address";
  auto [listener, error] = net::Listener::Bind(tcp::endpoint(ip, address.Port));
  if (error) return error;
  impl_->acceptor = listener.TakeOn(impl_->context.get_executor());
  return common::NoError;
}

// Gives the port the system picked when Listen was asked for port 0, and 0 when nothing is
// listening.
unsigned short StatusServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void StatusServer::Start() {
  impl_->started = true;
  asio::co_spawn(impl_->context, impl_->acceptLoop(), [impl = impl_](std::exception_ptr) {});
}

void StatusServer::Stop() {
  if (impl_->started) {
    asio::post(impl_->context, [impl = impl_] { impl->close(); });
  } else {
    impl_->close();  // nothing runs on the loop for it yet
  }
}

}  // namespace status
