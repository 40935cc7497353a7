#pragma once

// The HTTP/1.x server under the proxy: one coroutine per client connection,
// keep-alive between requests, every request (CONNECT included) handed to
// the handler, which may take the connection over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asio/listener.h"
#include "bridgeproxy/client_stream.h"
#include "bridgeproxy/request_target.h"
#include "common/error.h"

namespace net {
class LoopPool;
}  // namespace net

namespace bridgeproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class ProxyHttpServer;
class Connection;

// Bytes read, or the error; 0 bytes with no error is the end of the body.
using ReadResult = std::pair<error_code, std::size_t>;

struct Request {
  std::string Method;
  RequestURL URL;
  std::string Host;       // the URL's host, else the Host field
  unsigned Version = 11;  // 10 or 11
  http::fields* Header = nullptr;

  bool HasBody() const;
  // Content-Length of the body, when the client sent one.
  std::optional<std::uint64_t> ContentLength() const;
  // Whether the client waits for a 100 Continue before it sends the body,
  // and has not had it yet.
  bool AwaitsContinue() const;
  // Sends the client its 100 Continue, once; nothing when it awaits none.
  asio::awaitable<error_code> SendContinue();
  // Reads the next piece of the body as it arrives; a client awaiting a
  // 100 Continue gets it first.
  asio::awaitable<ReadResult> ReadBody(asio::mutable_buffer buffer);
  // Cancels a ReadBody under way; only while nothing else waits on the
  // client's connection.
  void CancelBodyRead();
  // Completes when the client closes or resets its connection; never while
  // it is still there, also when it sends the start of its next request
  // (read ahead, up to a head's worth). Only once the body has been read.
  asio::awaitable<void> Departure();

  Connection* connection = nullptr;
};

// The client connection once the handler has taken it over, with the bytes
// the client sent after the request head that were already read.
struct Hijacked {
  ClientStream socket;
  std::string buffered;
};

class ResponseWriter {
 public:
  explicit ResponseWriter(Connection& connection);

  http::fields& Header() { return response_.base(); }
  // The status; the head goes out with the first body bytes or at the end.
  void WriteHeader(unsigned status);
  // Body bytes; last when nothing follows them.
  asio::awaitable<error_code> Write(asio::const_buffer data, bool last = false);

  // Takes the connection over; the server no longer touches it.
  std::pair<std::optional<Hijacked>, common::Error> Hijack();

  // Ends a reply whose body could not be completed: the head goes out if
  // it has not, then the connection closes, so the client sees the body cut
  // short rather than a complete one.
  asio::awaitable<void> Abort();

  // Ends the exchange with no reply at all, and the connection with it: for
  // a client that has left, or that has only ended its sending side and
  // would take an empty reply for the answer.
  void Drop() { failed_ = true; }

  // The end of the reply: the head if not sent, the last chunk.
  asio::awaitable<error_code> finish();
  bool hijacked() const { return hijacked_; }
  // The handler counted the reply in the proxy's metrics itself.
  void CountedByHandler() { countedByHandler_ = true; }
  bool countedByHandler() const { return countedByHandler_; }
  // The status sent, once the head is prepared.
  unsigned status() const { return status_; }
  // Whether the connection can carry another request after this reply.
  bool reusable() const { return !closeAfter_ && !failed_; }

 private:
  void prepareHead();
  // Whether the request and the reply so far let the connection stay open.
  bool connectionMayStayOpen() const;
  // The body's framing and the Connection field that go with keepAlive.
  void frame(bool keepAlive);

  Connection& connection_;
  http::response<http::buffer_body> response_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  unsigned status_ = 0;
  bool headPrepared_ = false;
  bool headSent_ = false;
  bool bodyAllowed_ = true;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  bool countedByHandler_ = false;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t written_ = 0;
};

// How long a client connection may keep the server waiting for a request.
// Far beyond what real clients take: a head goes out in one write, and
// clients give up their own idle connections within 5 minutes (browsers,
// OkHttp), so only connections no one will use again, or heads sent slowly
// to hold descriptors, meet these. Neither applies while a request is
// served: a CONNECT tunnel, a switched protocol or a long poll is never cut.
struct ConnectionDeadlines {
  // From a connection's start, or from the first byte of a later request,
  // until its head is whole; then the client gets 408 and the connection
  // closes.
  std::chrono::milliseconds head = std::chrono::minutes(2);
  // Quiet on a kept-open connection between requests; then it closes
  // without a reply, as any idle connection may.
  std::chrono::milliseconds idle = std::chrono::minutes(10);
};

// Owns one client connection and its buffers.
class Connection {
 public:
  Connection(ClientStream socket, ProxyHttpServer& handler, const ConnectionDeadlines& deadlines);
  asio::awaitable<void> run();

 private:
  friend struct Request;
  friend class ResponseWriter;

  using Clock = std::chrono::steady_clock;
  // By when the client must act, watched on a timer of its own: its
  // socket's operations are cancelled once the deadline passes. Shared
  // with the timer's handler, which may run after the connection ended.
  struct Watch {
    Watch(const asio::any_io_executor& executor, ClientStream* watched) : timer(executor), socket(watched) {}
    asio::steady_timer timer;
    ClientStream* socket;  // none once the connection has ended
    Clock::time_point deadline = Clock::time_point::max();  // none while a request is served
    bool timedOut = false;  // why the socket's operations were cancelled
  };

  // What follows the reply to one request.
  enum class After {
    nextRequest,        // the connection carries another request
    close,              // it closes
    closeAfterRefusal,  // it closes once the client has stopped sending
    handedOver,         // the handler took it over
  };

  asio::awaitable<void> serveRequests();
  // Waits for the start of the next request on a kept-open connection;
  // false once it was closed for staying quiet too long.
  asio::awaitable<bool> nextRequestArrives();
  // Reads one request, hands it to the handler and ends its reply.
  asio::awaitable<After> serveRequest(bool first);
  // The request head, timed by the watch; timed_out when it did not come whole.
  asio::awaitable<error_code> readHead();
  // The refusal of a head that could not be read, unless the client left.
  asio::awaitable<void> replyToUnreadHead(error_code readError);
  // Fills request from the parsed head; false when its target is malformed.
  bool requestFromHead(Request& request);
  // Drains what the handler left of the body; false when the connection
  // cannot carry another request.
  asio::awaitable<bool> skipUnreadBody(Request& request);
  // The client must act within limit from now: send the rest of a head, or
  // the start of the next request.
  void expectClientWithin(std::chrono::milliseconds limit);
  static void watch(const std::shared_ptr<Watch>& state, std::chrono::milliseconds tick);
  asio::awaitable<void> replyBadRequest();
  // Reads and drops what the client still sends after the last reply,
  // until it closes or a bound passes.
  asio::awaitable<void> lingerUntilClientCloses();
  // See Request::Departure.
  asio::awaitable<void> untilClientLeaves();

  ClientStream socket_;
  ProxyHttpServer& handler_;
  ConnectionDeadlines deadlines_;
  std::shared_ptr<Watch> watch_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool continueSent_ = false;
  bool expectsContinue_ = false;
};

// A listening proxy: bind first (port 0 picks a free port), then serve.
class HttpServer {
 public:
  // threads 0: the connections are served on the program's loops
  // (net::programLoops), which go on serving those still open after Stop;
  // more: on a pool of that many loops of the server's own, which stops
  // with it (tests, and the standalone proxy's --threads).
  explicit HttpServer(ProxyHttpServer& handler, int threads = 0, ConnectionDeadlines deadlines = {});
  ~HttpServer();

  common::Error Listen(const std::string& address);
  // Serves a socket bound already (its port was wanted before the server).
  common::Error Listen(net::Listener listener);
  unsigned short Port() const;
  // Serves until Stop or failure; the calling thread only waits.
  common::Error Serve();
  // Serves a stream made in this process as if it had been accepted on
  // the port; the server owns it from then on. Safe from any thread once
  // listening.
  void Adopt(net::FarEnd stream);
  // From any thread.
  void Stop();

 private:
  asio::awaitable<void> acceptLoop();
  // Serves one connection on the loop its stream belongs to.
  void serve(ClientStream stream);

  ProxyHttpServer& handler_;
  ConnectionDeadlines deadlines_;
  // A connection stays on the loop it was given, with no locking between
  // threads on every step (one loop shared by all threads measured 40%
  // slower here). Declared before what lives on the loops, so it goes last.
  std::unique_ptr<net::LoopPool> ownLoops_;
  net::LoopPool& loops_;
  asio::io_context& home_;  // the loop of the acceptor and the accept loop
  tcp::acceptor acceptor_;
  bool stopped_ = false;  // on home_ only
  common::Error failure_;
};

}  // namespace bridgeproxy
