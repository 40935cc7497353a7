#include "ghostunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

#include "asio/listener.h"
#include "ghostunnel/backend.h"
#include "ghostunnel/certificate.h"
#include "ghostunnel/metrics.h"
#include "ghostunnel/runtime.h"
#include "ghostunnel/waitgroup.h"
#include "kelvologging/kelvologging.h"

namespace ghostunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t copyBufferSize = 128 * 1024;

using Strand = asio::strand<asio::io_context::executor_type>;

// The connection metrics, registered once in the process-wide registry.
struct ConnectionMetrics {
  Counter& open = DefaultRegistry().GetOrRegisterCounter("conn.open");
  Counter& acceptTotal = DefaultRegistry().GetOrRegisterCounter("accept.total");
  Counter& acceptSuccess = DefaultRegistry().GetOrRegisterCounter("accept.success");
  Counter& acceptError = DefaultRegistry().GetOrRegisterCounter("accept.error");
  Counter& acceptTimeout = DefaultRegistry().GetOrRegisterCounter("accept.timeout");  // nothing counts accept time-outs
  Timer& lifetime = DefaultRegistry().GetOrRegisterTimer("conn.lifetime");
};

ConnectionMetrics& metrics() {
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
  WaitGroup handlers;  // connections being piped
  DialFunction dial;
};

// What RunTunnel hands to the listening step.
struct Context {
  DialFunction dial;
  std::shared_ptr<certificate> cert;
};

namespace {

tcp::socket& lowestLayer(tcp::socket& socket) { return socket; }
tcp::socket& lowestLayer(TlsStream& stream) { return stream.next_layer(); }

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

struct Ends {
  std::string local;
  std::string remote;
};

Ends endsOf(tcp::socket& socket) {
  error_code ignored;
  return {endpointText(socket.local_endpoint(ignored)), endpointText(socket.remote_endpoint(ignored))};
}

bool isEndOfStream(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

void closeQuietly(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// The node's connection ends with close_notify, so the node can tell an end
// from a cut.
void closeQuietly(TlsStream& stream) { stream.Close(); }

// Copies src to dst until src ends or fails, then closes both: there is no
// half-close, so the other direction of the pair ends too.
template <class Destination, class Source>
asio::awaitable<void> copyData(Destination& dst, Source& src) {
  auto& log = kelvologging::GetLogger();
  Ends dstEnds = endsOf(lowestLayer(dst));
  Ends srcEnds = endsOf(lowestLayer(src));
  log.Infof("opening pipe: %s:%s <- %s:%s", "tcp", dstEnds.remote, "tcp", srcEnds.remote);

  std::vector<char> buffer(copyBufferSize);
  std::string failure;
  for (;;) {
    auto [readError, read] = co_await ReadSome(src, asio::buffer(buffer));
    if (read > 0) {
      if (error_code writeError = co_await WriteAll(dst, asio::buffer(buffer.data(), read))) {
        failure = "write tcp " + dstEnds.local + "->" + dstEnds.remote + ": " + writeError.message();
        break;
      }
    }
    if (readError) {
      if (!isEndOfStream(readError)) failure = "read tcp " + srcEnds.local + "->" + srcEnds.remote + ": " + readError.message();
      break;
    }
  }
  if (!failure.empty()) log.Errorf("%s", failure);
  log.Infof("closed pipe: %s:%s <- %s:%s", "tcp", dstEnds.remote, "tcp", srcEnds.remote);
  closeQuietly(src);
  closeQuietly(dst);
}

// Joins the local connection and the node's: node to client alongside,
// client to node here.
asio::awaitable<void> fuse(tcp::socket& client, TlsStream& backend) {
  co_await (copyData(client, backend) && copyData(backend, client));
}

asio::awaitable<void> handleConnection(std::shared_ptr<Proxy> proxy, tcp::socket client) {
  auto started = std::chrono::steady_clock::now();
  TlsDialResult backend = co_await proxy->dial();
  if (backend.Err) {
    kelvologging::GetLogger().Errorf("%s", *backend.Err);
  } else {
    metrics().acceptSuccess.Inc();
    proxy->handlers.Add(1);
    co_await fuse(client, *backend.Stream);
    proxy->handlers.Done();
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
  handlers.nextExecutor = [] { return asio::any_io_executor(asio::make_strand(connectionContext())); };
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

// The port as a number, or none when the text is no decimal port.
std::optional<unsigned short> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long value = std::stoul(text);
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// The socket bound for the tunnel, or the error that "error parsing client
// listen address %s" is logged with.
std::pair<net::Listener, common::Error> boundListener(GTunnel& tunnel) {
  if (tunnel.listener && tunnel.listener->IsOpen()) return {std::move(*tunnel.listener), common::NoError};
  auto port = parsePort(tunnel.ListenPort);
  if (!port) return {net::Listener(), "address 127.0.0.1:" + tunnel.ListenPort + ": invalid port"};
  return net::Listener::BindLoopback(*port);
}

common::Error clientListen(GTunnel& tunnel, Context context) {
  auto [bound, err] = boundListener(tunnel);
  if (err) {
    kelvologging::GetLogger().Errorf("error parsing client listen address %s", *err);
    return err;
  }
  auto proxy = std::make_shared<Proxy>(asio::make_strand(ioContext()), std::move(bound), std::move(context.dial));
  tunnel.proxy = proxy;
  asio::co_spawn(proxy->strand, acceptLoop(proxy), logUnexpected);

  if (tunnel.Callback) tunnel.Callback(tunnel, true, common::NoError);
  tunnel.locker->Wait();
  return common::NoError;
}

}  // namespace

void GTunnel::Stop() {
  if (proxy) {
    proxy->quit.store(1);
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
    tunnel.clientConnectProxy = "http://" + settings.ProxyIp + ":" + settings.ProxyPort;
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

  tunnel.locker = std::make_shared<WaitGroup>(1);
  if (auto err = clientListen(tunnel, Context{std::move(dial), cert})) {
    log.Errorf("error from client listen: %s\n", *err);
    return fail(err);
  }
  return common::NoError;
}

}  // namespace ghostunnel
