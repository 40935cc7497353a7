#include "ghostunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>

#include "asio/host_port.h"
#include "asio/listener.h"
#include "asio/loop_pool.h"
#include "asio/relay.h"
#include "ghostunnel/backend.h"
#include "ghostunnel/certificate.h"
#include "common/wait_group.h"
#include "kelvologging/kelvologging.h"
#include "status/metrics_registry.h"

namespace ghostunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

using Strand = asio::strand<asio::io_context::executor_type>;

// The connection metrics, registered once in the process-wide registry.
struct ConnectionMetrics {
  using Counter = ::status::Counter;
  static ::status::Registry& registry() { return ::status::DefaultRegistry(); }
  Counter& open = registry().GetOrRegisterCounter("tls.conn.open");
  Counter& acceptTotal = registry().GetOrRegisterCounter("tls.accept.total");
  Counter& acceptSuccess = registry().GetOrRegisterCounter("tls.accept.success");
  Counter& acceptError = registry().GetOrRegisterCounter("tls.accept.error");
  Counter& acceptTimeout = registry().GetOrRegisterCounter("tls.accept.timeout");  // nothing counts accept time-outs
  ::status::Timer& lifetime = registry().GetOrRegisterTimer("tls.conn.lifetime");
};

ConnectionMetrics& metrics() {
  // Never destroyed, so connections still running on other threads during process exit do not
  // count into a dead object.
  static ConnectionMetrics* m = new ConnectionMetrics();
  return *m;
}

}  // namespace

// The accepting side of one tunnel.
struct Proxy {
  Proxy(Strand s, net::Listener bound, DialFunction d) : strand(s), listener(bound.TakeOn(s)), dial(std::move(d)) {}

  std::atomic<std::int32_t> quit{0};
  Strand strand;  // the listener's: the accept loop and Stop run on it
  tcp::acceptor listener;
  DialFunction dial;
};

// What RunTunnel hands to the listening step.
struct Context {
  DialFunction dial;
  std::shared_ptr<certificate> cert;
};

namespace {

std::string endpointText(const tcp::endpoint& endpoint) {
  return net::HostPort{endpoint.address().to_string(), endpoint.port()}.String();
}

struct Ends {
  std::string local;
  std::string remote;
};

Ends endsOf(tcp::socket& socket) {
  error_code ignored;
  return {endpointText(socket.local_endpoint(ignored)), endpointText(socket.remote_endpoint(ignored))};
}

void closeQuietly(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// The log lines of one direction, dst <- src: its opening, then its failure
// if any and its closing. Named so, the lines carry the name they always had.
void copyData(const Ends& dst, const Ends& src) {
  kelvologging::GetLogger().Infof("opening pipe: %s:%s <- %s:%s", "tcp", dst.remote, "tcp", src.remote);
}
void copyData(const Ends& dst, const Ends& src, const net::RelayEnd& end) {
  auto& log = kelvologging::GetLogger();
  if (end.write) {
    log.Errorf("%s", "write tcp " + dst.local + "->" + dst.remote + ": " + end.write.message());
  } else if (!net::isEndOfStream(end.read)) {
    log.Errorf("%s", "read tcp " + src.local + "->" + src.remote + ": " + end.read.message());
  }
  log.Infof("closed pipe: %s:%s <- %s:%s", "tcp", dst.remote, "tcp", src.remote);
}

// Joins the local connection and the node's; either direction's end closes
// both, as there is no half-close.
asio::awaitable<void> fuse(tcp::socket& client, TlsStream& backend) {
  const Ends clientEnds = endsOf(client);
  const Ends nodeEnds = endsOf(backend.next_layer());
  copyData(clientEnds, nodeEnds);
  copyData(nodeEnds, clientEnds);
  auto onEnd = [&](net::RelayDirection direction, const net::RelayEnd& end) {
    if (direction == net::RelayDirection::AToB) {
      copyData(clientEnds, nodeEnds, end);
    } else {
      copyData(nodeEnds, clientEnds, end);
    }
  };
  co_await net::relay(backend, client, {.close = net::ClosePolicy::BothOnEither}, onEnd);
}

asio::awaitable<void> handleConnection(std::shared_ptr<Proxy> proxy, tcp::socket client) {
  auto started = std::chrono::steady_clock::now();
  TlsDialResult backend = co_await proxy->dial();
  if (backend.Err) {
    kelvologging::GetLogger().Errorf("%s", *backend.Err);
  } else {
    metrics().acceptSuccess.Inc();
    co_await fuse(client, *backend.Stream);
  }
  metrics().open.Dec();
  closeQuietly(client);
  metrics().lifetime.Update(std::chrono::steady_clock::now() - started);
}

void logUnexpected(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    kelvologging::GetLogger().Error("unexpected failure in a tunnel connection:", e.what());
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Proxy> proxy) {
  net::AcceptHandlers handlers;
  // Each connection on a strand of a loop of the pool, taken in turn.
  handlers.nextExecutor = [] { return asio::any_io_executor(asio::make_strand(net::programLoops().next())); };
  handlers.accepted = [proxy](tcp::socket client) {
    error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);  // requests are small writes; never wait to merge them
    metrics().open.Inc();
    metrics().acceptTotal.Inc();
    auto executor = client.get_executor();
    asio::co_spawn(executor, handleConnection(proxy, std::move(client)), logUnexpected);
  };
  handlers.failed = [](const error_code&) { metrics().acceptError.Inc(); };
  const error_code broken = co_await net::acceptConnections(proxy->listener, std::move(handlers));
  if (broken && proxy->quit.load() != 1) kelvologging::GetLogger().Errorf("%s", "accept tcp: " + broken.message());
}

// The socket bound for the tunnel, or the error that "error parsing client
// listen address %s" is logged with.
std::pair<net::Listener, common::Error> boundListener(GTunnel& tunnel) {
  if (tunnel.listener && tunnel.listener->IsOpen()) return {std::move(*tunnel.listener), common::NoError};
  std::uint16_t port = 0;
  if (net::parsePort(tunnel.ListenPort, port)) {
    return {net::Listener(), "address 127.0.0.1:" + tunnel.ListenPort + ": invalid port"};
  }
  return net::Listener::BindLoopback(port);
}

common::Error clientListen(GTunnel& tunnel, Context context) {
  auto [bound, err] = boundListener(tunnel);
  if (err) {
    kelvologging::GetLogger().Errorf("error parsing client listen address %s", *err);
    return err;
  }
  auto proxy = std::make_shared<Proxy>(asio::make_strand(net::programLoops().next()), std::move(bound), std::move(context.dial));
  tunnel.proxy = proxy;
  asio::co_spawn(proxy->strand, acceptLoop(proxy), logUnexpected);

  if (tunnel.Callback) tunnel.Callback(tunnel, true, common::NoError);
  tunnel.locker->Wait();
  return common::NoError;
}

}  // namespace

void GTunnel::Stop() {
  if (proxy) {
    // Set before the close is posted: the aborted accept must find 1 here, or acceptLoop would
    // count an error and accept again.
    proxy->quit.store(1);
    // The listener must not be used from two threads at once, so the close runs on its strand; the
    // captured pointer keeps the proxy alive until then.
    asio::post(proxy->strand, [p = proxy] {
      error_code ignored;
      p->listener.close(ignored);
    });
  }
  if (locker) locker->Done();
}

common::Error RunTunnel(GTunnel& tunnel) {
  auto& log = kelvologging::GetLogger();
  auto fail = [&tunnel](common::Error err) {
    if (tunnel.Callback) tunnel.Callback(tunnel, false, err);
    return err;
  };

  if (tunnel.Settings) {
    const auto& settings = *tunnel.Settings;
    tunnel.clientConnectProxy = settings.Scheme + "://" + settings.ProxyIp + ":" + settings.ProxyPort;
    tunnel.outgoingProxyUsername = settings.Username;
    tunnel.outgoingProxyPassword = settings.Password;
  }

  std::shared_ptr<certificate> cert;
  if (auto err = buildCertificate(tunnel.Tunnel.GetKeyCert(), cert)) {
    log.Infof("error: unable to load certificates: %s\n", *err);
    return fail(err);
  }

  const std::string address = tunnel.TargetHost + ":" + tunnel.TargetPort;
  DialFunction dial;
  if (auto err = clientBackendDialer(tunnel, cert, "tcp", address, tunnel.TargetHost, dial)) {
    log.Errorf("error: unable to build dialer: %s\n", *err);
    return fail(err);
  }

  tunnel.locker = std::make_shared<common::WaitGroup>(1);
  if (auto err = clientListen(tunnel, Context{std::move(dial), cert})) {
    log.Errorf("error from client listen: %s\n", *err);
    return fail(err);
  }
  return common::NoError;
}

}  // namespace ghostunnel
