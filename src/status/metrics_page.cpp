#include "status/metrics_page.h"

#include <chrono>
#include <map>
#include <vector>

#include "status/channel_state.h"
#include "status/metrics_registry.h"
#include "status/process_stats.h"
#include "status/prometheus_text.h"
#include "status/readiness.h"
#include "status/session_counters.h"

namespace status {

namespace {

// Prometheus uses seconds as its base unit; 1500 ms becomes 1.5.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Relaxed order is enough, as each counter is reported by itself and guards no other data.
std::uint64_t load(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// What the TLS tunnels' registry names mean; a name not listed here is
// exported with its own name as help.
std::string tlsHelp(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> help = {
      {"accept.total", "Local connections accepted by the channels' TLS tunnels"},
      {"accept.success", "Accepted connections whose TLS connection to the node was made"},
      {"accept.error", "Failed accepts on the channels' TLS tunnel listeners"},
      {"accept.timeout", "Accepts that timed out (none are counted)"},
      {"conn.open", "Connections the channels' TLS tunnels hold open now"},
      {"conn.lifetime", "How long the TLS tunnels' connections lasted"},
  };
  const auto found = help.find(name);
  return found != help.end() ? found->second : "TLS tunnels: " + name;
}

// What the TLS tunnels keep in the registry ("tls.accept.total",
// "tls.conn.open", "tls.conn.lifetime", ...): counters only ever grow
// except "conn.open", which counts connections open now; timers become
// summaries in seconds.
void tlsRegistry(PrometheusText& out) {
  const auto& registry = DefaultRegistry();
  for (const auto& [name, value] : registry.CounterSnapshot("tls.")) {
    const std::string base = "vantrel_tls_" + metricName(name);
    if (name == "conn.open") {
      out.Family(base, "gauge", tlsHelp(name));
      out.Sample(base, {}, value);
      continue;
    }
    const std::string counter = base.ends_with("_total") ? base : base + "_total";
    out.Family(counter, "counter", tlsHelp(name));
    out.Sample(counter, {}, value);
  }
  for (const auto& timer : registry.TimerSnapshot("tls.")) {
    const std::string base = "vantrel_tls_" + metricName(timer.name);
    out.Family(base + "_seconds", "summary", tlsHelp(timer.name));
    out.Sample(base + "_seconds_sum", {}, seconds(timer.total));
    out.Sample(base + "_seconds_count", {}, timer.count);
    // Its own family: a summary's names are its own and its quantiles'.
    out.Family(base + "_max_seconds", "gauge", "Longest: " + tlsHelp(timer.name));
    out.Sample(base + "_max_seconds", {}, seconds(timer.max));
  }
}

// One family per channel metric, a sample per channel in each.
void channels(PrometheusText& out) {
  struct Row {
    std::string channel;
    const ChannelCounters* counters;
  };
  std::vector<Row> rows;
  // The pointers are used after ForEach has released the lock, which works because records are
  // never removed or moved. Channels added later appear on the next page.
  Channels().ForEach([&](const ChannelCounters& c) { rows.push_back({std::to_string(c.Index), &c}); });

  out.Family("vantrel_channel_state", "gauge", "1 for the state the channel is in, 0 for the others");
  for (const auto& row : rows) {
    // Read once per channel, so exactly one of its samples is 1 even if the state changes
    // meanwhile. A channel that is up gives starting 0, up 1, reconnecting 0, failed 0.
    const ChannelState now = row.counters->GetState();
    for (ChannelState state : allChannelStates) {
      out.Sample("vantrel_channel_state",
                 {{"channel", row.channel}, {"node", row.counters->NodeAddress}, {"state", stateName(state)}},
                 std::int64_t{state == now ? 1 : 0});
    }
  }
  // Writes one whole family per call, because the text format wants a family's samples together;
  // looping over channels on the outside would scatter them.
  const auto counter = [&](const char* name, const char* type, const char* help, auto value) {
    out.Family(name, type, help);
    for (const auto& row : rows) {
      out.Sample(name, {{"channel", row.channel}, {"node", row.counters->NodeAddress}}, value(*row.counters));
    }
  };
  counter("vantrel_channel_ssh_reconnects_total", "counter", "SSH session attempts after a failure",
          [](const ChannelCounters& c) { return load(c.Reconnects); });
  // A signed counter, unlike its neighbours, so load() does not fit it.
  counter("vantrel_channel_device_connections_open", "gauge", "Device connections being relayed now",
          [](const ChannelCounters& c) { return c.OpenConnections.load(std::memory_order_relaxed); });
  counter("vantrel_channel_device_connections_total", "counter", "Device connections relayed",
          [](const ChannelCounters& c) { return load(c.Connections); });
  counter("vantrel_channel_received_bytes_total", "counter", "Bytes from devices, read from the node",
          [](const ChannelCounters& c) { return load(c.BytesFromDevices); });
  counter("vantrel_channel_sent_bytes_total", "counter", "Bytes to devices, sent to the node",
          [](const ChannelCounters& c) { return load(c.BytesToDevices); });
}

void servicePings(PrometheusText& out) {
  const ServicePings& pings = Pings();
  out.Family("vantrel_service_pings_total", "counter", "Keep-alive pings sent to the session service");
  out.Sample("vantrel_service_pings_total", {}, pings.Total.Count());
  out.Family("vantrel_service_ping_failures_total", "counter", "Keep-alive pings that failed");
  out.Sample("vantrel_service_ping_failures_total", {}, pings.Failures.Count());
  // There from the start, so an alert on it needs no absent() twin: 0
  // until a ping has succeeded.
  out.Family("vantrel_service_ping_last_ok", "gauge", "1 when the last keep-alive ping succeeded");
  out.Sample("vantrel_service_ping_last_ok", {}, std::int64_t{pings.LastResult.Count() == ServicePings::Ok ? 1 : 0});
}

// Named as the Prometheus client libraries name them, so the dashboards
// made for those work unchanged.
void processSeries(PrometheusText& out) {
  const ProcessStats stats = currentProcessStats();
  const auto gauge = [&](const char* name, const char* type, const char* help, const auto& value) {
    if (!value) return;
    out.Family(name, type, help);
    out.Sample(name, {}, *value);
  };
  gauge("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", stats.CpuSeconds);
  gauge("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", stats.ResidentBytes);
  gauge("process_open_fds", "gauge", "Number of open file descriptors.", stats.OpenDescriptors);
  gauge("process_max_fds", "gauge", "Maximum number of open file descriptors.", stats.MaxDescriptors);
  gauge("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
        stats.StartTime);
}

void proxyReplies(PrometheusText& out) {
  const ProxyOutcomes& proxy = ProxyReplies();
  out.Family("vantrel_proxy_requests_total", "counter", "Plain requests answered by the bridging proxy, by status; denied: refused by the access rules");
  for (std::size_t i = 0; i < proxy.ByClass.size(); ++i) {
    out.Sample("vantrel_proxy_requests_total", {{"outcome", ProxyOutcomes::classNames[i]}}, proxy.ByClass[i]->Count());
  }
  out.Sample("vantrel_proxy_requests_total", {{"outcome", "denied"}}, proxy.Denied.Count());
  out.Family("vantrel_proxy_connects_total", "counter", "CONNECT requests: tunnel established, the 502 reply, or denied by the access rules");
  out.Sample("vantrel_proxy_connects_total", {{"outcome", "established"}}, proxy.ConnectEstablished.Count());
  out.Sample("vantrel_proxy_connects_total", {{"outcome", "502"}}, proxy.ConnectBadGateway.Count());
  out.Sample("vantrel_proxy_connects_total", {{"outcome", "denied"}}, proxy.ConnectDenied.Count());
}

}  // namespace

std::string metricsPage(const SessionFacts& facts) {
  PrometheusText out;
  out.Family("vantrel_build_info", "gauge", "Always 1; the labels name the build");
  out.Sample("vantrel_build_info", {{"version", facts.Version}, {"commit", facts.Commit}}, std::int64_t{1});
  out.Family("vantrel_ready", "gauge", "1 while the session serves devices (what /ready answers 200 for)");
  out.Sample("vantrel_ready", {}, std::int64_t{currentReadiness().Ready ? 1 : 0});
  out.Family("vantrel_start_time_seconds", "gauge", "When this client started serving the session, Unix time");
  out.Sample("vantrel_start_time_seconds", {}, static_cast<std::int64_t>(facts.StartTime));
  channels(out);
  servicePings(out);
  proxyReplies(out);
  tlsRegistry(out);
  processSeries(out);
  return out.str();
}

}  // namespace status
