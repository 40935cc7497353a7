#include "status/metrics_page.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "status/metrics_registry.h"
#include "status/session_counters.h"

namespace status {
namespace {

std::vector<std::string> typeLines(const std::string& page) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) lines.push_back(line.substr(7));
  }
  return lines;
}

// First: the other cases record pings.
// A scraper alerting on a ping that never succeeded finds the gauge before
// the first ping, at 0; the build's labels are the facts it was given.
TEST(MetricsPage, PingGaugeAndBuildInfoAreThereFromTheStart) {
  const std::string page = metricsPage({.TunnelId = "", .Version = "1.2.3", .Commit = "abc\"def", .StartTime = 0});
  EXPECT_NE(page.find("\nvantrel_service_ping_last_ok 0\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nvantrel_build_info{version=\"1.2.3\",commit=\"abc\\\"def\"} 1\n"), std::string::npos) << page;
}

// The service's and the proxy's counts live in the registry beside the TLS
// tunnels' ones: each is shown once, in its own family, and only the
// tunnels' appear as "vantrel_tls_".
TEST(MetricsPage, EveryPartOfTheRegistryKeepsItsOwnFamilies) {
  DefaultRegistry().GetOrRegisterCounter("tls.accept.total").Inc();
  DefaultRegistry().GetOrRegisterCounter("tls.conn.open").Inc();
  DefaultRegistry().GetOrRegisterTimer("tls.conn.lifetime").Update(std::chrono::milliseconds(1500));
  Pings().Record(true);
  ProxyReplies().CountStatus(204);
  ProxyReplies().CountConnect(false);

  const std::string page = metricsPage({});
  EXPECT_EQ(typeLines(page), (std::vector<std::string>{
                                 "vantrel_build_info gauge",
                                 "vantrel_ready gauge",
                                 "vantrel_start_time_seconds gauge",
                                 "vantrel_channel_state gauge",
                                 "vantrel_channel_ssh_reconnects_total counter",
                                 "vantrel_channel_device_connections_open gauge",
                                 "vantrel_channel_device_connections_total counter",
                                 "vantrel_channel_received_bytes_total counter",
                                 "vantrel_channel_sent_bytes_total counter",
                                 "vantrel_service_pings_total counter",
                                 "vantrel_service_ping_failures_total counter",
                                 "vantrel_service_ping_last_ok gauge",
                                 "vantrel_proxy_requests_total counter",
                                 "vantrel_proxy_connects_total counter",
                                 "vantrel_tls_accept_total counter",
                                 "vantrel_tls_conn_open gauge",
                                 "vantrel_tls_conn_lifetime_seconds summary",
                                 "vantrel_tls_conn_lifetime_max_seconds gauge",
                                 "process_cpu_seconds_total counter",
                                 "process_resident_memory_bytes gauge",
                                 "process_open_fds gauge",
                                 "process_max_fds gauge",
                                 "process_start_time_seconds gauge",
                             }));
  EXPECT_NE(page.find("\nvantrel_service_pings_total 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nvantrel_service_ping_last_ok 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nvantrel_proxy_requests_total{outcome=\"2xx\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nvantrel_proxy_connects_total{outcome=\"502\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nvantrel_tls_conn_lifetime_seconds_sum 1.5\n"), std::string::npos) << page;
}

}  // namespace
}  // namespace status
