#include "devcloud/node/node_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "devcloud/node/node_session.h"
#include "asio/relay.h"
#include "ghostunnel/tls_stream.h"

namespace devcloud {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

using Inner = asio::local::stream_protocol::socket;
using ghostunnel::TlsStream;

// Holds a connection without a word until the peer gives up or the node stops.
asio::awaitable<void> holdSilently(tcp::socket& socket) {
  char byte = 0;
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
  }
}

}  // namespace

struct NodeServer::Impl {
  NodeOptions options;
  NodeShared shared;
  std::optional<asio::ssl::context> tls;
  std::atomic<bool> stallHandshake{false};

  std::mutex lock;  // everything below
  uint16_t port = 0;
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<tcp::acceptor> listener;  // used on the I/O thread while it runs
  std::thread ioThread;
  struct Running {
    std::shared_ptr<NodeSession> session;
    std::thread thread;
  };
  std::list<Running> sessions;

  explicit Impl(NodeOptions opts) : options(std::move(opts)), shared(options.sshHostKeyPem) {
    for (const auto& [user, key] : options.authorized) shared.Authorize(user, key);
    if (!options.plainTcp) tls.emplace(makeTls());
  }

  asio::ssl::context makeTls() const {
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
    context.use_certificate_chain(asio::buffer(options.certificatePem));
    context.use_private_key(asio::buffer(options.privateKeyPem), asio::ssl::context::pem);
    context.add_certificate_authority(asio::buffer(options.clientCaPem));
    context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    // Clients that resume a session (stunnel does) are refused with an
    // internal error unless verified sessions carry an id context.
    static const unsigned char sessionContext[] = "vantrel-node";
    SSL_CTX_set_session_id_context(context.native_handle(), sessionContext, sizeof sessionContext - 1);
    return context;
  }

  // Runs the SSH server side of a connected socket on a thread of its own.
  void startSession(int fd) {
    auto session = std::make_shared<NodeSession>(shared, fd);
    std::lock_guard guard(lock);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->session->Finished()) {
        it->thread.join();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    sessions.push_back({session, std::thread([session] { session->Run(); })});
  }

  asio::awaitable<void> servePlain(tcp::socket socket) {
    if (stallHandshake) {
      co_await holdSilently(socket);
      co_return;
    }
    startSession(socket.release());
  }

  asio::awaitable<void> serveTls(tcp::socket socket) {
    if (stallHandshake) {
      co_await holdSilently(socket);
      co_return;
    }
    TlsStream stream(std::move(socket), tls->native_handle());
    asio::steady_timer deadline(stream.next_layer().get_executor(), kHandshakeTimeout);
    auto outcome = co_await (stream.Handshake(TlsStream::Role::Server) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0 || std::get<0>(outcome)) co_return;

    // libssh reads and writes plain bytes on one end of a socket pair; this
    // coroutine relays between the other end and the TLS stream.
    std::array<int, 2> pair{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) co_return;
    Inner inner(stream.next_layer().get_executor(), asio::local::stream_protocol(), pair[1]);
    startSession(pair[0]);
    co_await net::relay(stream, inner, {.close = net::ClosePolicy::BothOnEither});
  }

  // Accepts with close-on-exec set at once (Asio's own accept leaves it
  // off): a connection must end when the node closes it, not live on in a
  // process that a test started meanwhile.
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (error) continue;
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      tcp::socket socket(acceptor.get_executor(), tcp::v4(), fd);
      socket.set_option(tcp::no_delay(true), error);
      auto serve = options.plainTcp ? servePlain(std::move(socket)) : serveTls(std::move(socket));
      asio::co_spawn(acceptor.get_executor(), std::move(serve), asio::detached);
    }
  }

  uint16_t start(uint16_t requested) {
    std::lock_guard guard(lock);
    if (io) return port;
    auto context = std::make_unique<asio::io_context>(1);
    auto acceptor = std::make_shared<tcp::acceptor>(*context);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), requested);
    // Close-on-exec from the start: a child process started while the node
    // runs would otherwise keep its port listening after Stop, and clients
    // would wait on a listener that never answers instead of being refused.
    // Non-blocking, as the accept loop accepts only after a wait says ready.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    acceptor->assign(endpoint.protocol(), fd);
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    asio::co_spawn(*context, [this, acceptor]() -> asio::awaitable<void> { co_await acceptLoop(*acceptor); },
                   asio::detached);
    io = std::move(context);
    listener = std::move(acceptor);
    ioThread = std::thread([context = io.get()] { context->run(); });
    return port;
  }

  void dropSessions() {
    std::lock_guard guard(lock);
    for (auto& running : sessions) running.session->Drop();
  }

  void endSessions() {
    std::lock_guard guard(lock);
    for (auto& running : sessions) running.session->End();
  }

  void freezeSessions() {
    std::lock_guard guard(lock);
    for (auto& running : sessions) running.session->Freeze();
  }

  void stop() {
    std::unique_ptr<asio::io_context> context;
    std::thread thread;
    std::shared_ptr<tcp::acceptor> acceptor;
    {
      std::lock_guard guard(lock);
      context = std::move(io);
      thread = std::move(ioThread);
      acceptor = std::move(listener);
    }
    // Outside the lock: the I/O thread may be waiting for it in startSession.
    if (context) context->stop();
    if (thread.joinable()) thread.join();
    // The port refuses from here on, before anything below can take time.
    if (acceptor) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      acceptor.reset();  // before its context goes
    }
    std::list<Running> ended;
    {
      std::lock_guard guard(lock);
      for (auto& running : sessions) running.session->Drop();
      ended = std::move(sessions);
      sessions.clear();
    }
    // Destroying the context closes the TLS connections and the relays'
    // ends of the socket pairs.
    context.reset();
    for (auto& running : ended) running.thread.join();
  }
};

NodeServer::NodeServer(NodeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

NodeServer::~NodeServer() { Stop(); }

uint16_t NodeServer::Start(uint16_t port) { return impl_->start(port); }

void NodeServer::Stop() { impl_->stop(); }

uint16_t NodeServer::Port() const {
  std::lock_guard guard(impl_->lock);
  return impl_->port;
}

void NodeServer::Authorize(const std::string& user, const std::string& publicKeyLine) {
  impl_->shared.Authorize(user, publicKeyLine);
}

void NodeServer::SetRefuseForwards(bool refuse) { impl_->shared.refuseForwards = refuse; }

void NodeServer::DropSessions() { impl_->dropSessions(); }

void NodeServer::EndSessions() { impl_->endSessions(); }

void NodeServer::FreezeSessions() { impl_->freezeSessions(); }

void NodeServer::SetStallHandshake(bool stall) { impl_->stallHandshake = stall; }

void NodeServer::SetFailKeepAlives(bool fail) { impl_->shared.failKeepAlives = fail; }

void NodeServer::SetHoldKeepAlives(bool hold) { impl_->shared.holdKeepAlives = hold; }

bool NodeServer::IsForwarding(uint16_t port) const { return impl_->shared.IsForwarding(port); }

NodeStats NodeServer::Stats() const {
  const NodeShared& s = impl_->shared;
  return {s.sessionsAuthenticated, s.forwardRequests,    s.forwardsRefused, s.forwardsCancelled,
          s.keepAlivesAnswered,    s.keepAlivesHeld,      s.deviceConnections};
}

}  // namespace devcloud
