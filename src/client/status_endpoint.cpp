#include "client/status_endpoint.h"

#include <boost/asio/io_context.hpp>

#include <ctime>

#include "asio/host_port.h"
#include "asio/loop_pool.h"
#include "client/settings.h"
#include "client/version.h"
#include "kelvologging/logger.h"
#include "kelvologging/outside_text.h"
#include "serviceconnector/serviceconnector.h"
#include "status/metrics_page.h"
#include "status/prometheus_text.h"
#include "status/readiness.h"
#include "status/status_json.h"
#include "status/status_server.h"

namespace client {

namespace {

status::ListenAddress listenAddress() {
  auto [address, addressError] = status::parseListenAddress(statusAddress);
  if (addressError) _log->Fatal("Invalid status address: " + kelvologging::escapeControls(statusAddress), addressError);
  return address;
}

std::optional<net::HostPort> served;

}  // namespace

std::optional<net::HostPort> servedStatusEndpoint() { return served; }

void checkStatusEndpointAddress() {
  if (statusAddress.empty()) return;
  boost::asio::io_context unused;  // the probe only binds: nothing runs on it
  status::StatusServer probe(unused, {});
  if (auto error = probe.Listen(listenAddress())) _log->Fatal("Can't serve status", error);
}

void serveStatusEndpoint() {
  if (statusAddress.empty()) return;
  const status::ListenAddress address = listenAddress();

  const auto tunnel = serviceconnector::GetInstance().GetClientTunnel();
  const status::SessionFacts facts{tunnel ? tunnel->TunnelId : std::string(), VERSION, buildCommit(),
                                   std::time(nullptr)};
  status::Routes routes;
  routes["/ready"] = [] {
    const status::Readiness readiness = status::currentReadiness();
    return status::Reply{readiness.Ready ? 200u : 503u, "text/plain; charset=utf-8", readiness.Reason + "\n"};
  };
  routes["/status"] = [facts] { return status::Reply{200, "application/json", status::statusJson(facts) + "\n"}; };
  routes["/metrics"] = [facts] {
    return status::Reply{200, status::prometheusContentType, status::metricsPage(facts)};
  };

  // Lives as long as the process, on one of the program's loops.
  auto* server = new status::StatusServer(net::programLoops().next(), std::move(routes));
  if (auto error = server->Listen(address)) _log->Fatal("Can't serve status", error);
  served = net::HostPort{address.Host, server->Port()};
  _log->Info("Serving status on http://" + served->String());
  server->Start();
}

}  // namespace client
