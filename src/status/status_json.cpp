#include "status/status_json.h"

#include "asio/descriptors.h"
#include "common/calendar_time.h"
#include "components/json_writer.h"
#include "status/channel_state.h"
#include "status/readiness.h"
#include "status/session_counters.h"

namespace status {

namespace {

using components::json::Writer;

// Caps the value at INT64_MAX, so a counter of 2^63 shows as 2^63 - 1 and not as a negative
// number.
std::int64_t signedValue(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

std::int64_t load(const std::atomic<std::uint64_t>& counter) {
  return signedValue(counter.load(std::memory_order_relaxed));
}

const char* pingResultName(int result) {
  switch (result) {
    case ServicePings::Ok:
      return "ok";
    case ServicePings::Failed:
      return "failed";
    default:
      return "none";
  }
}

}  // namespace

std::string utcTimestamp(std::time_t moment) {
  const std::tm utc = common::utcCalendarTime(moment);
  char text[32];
  // The Z is a literal, true only because the fields are already in UTC. A four-digit year gives
  // 20 characters and the terminator, well within the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string statusJson(const SessionFacts& facts) {
  const Readiness readiness = currentReadiness();
  Writer out;
  out.beginObject();
  out.field("tunnelId", facts.TunnelId);
  out.field("version", facts.Version);
  out.field("startTime", utcTimestamp(facts.StartTime));
  out.field("ready", readiness.Ready);
  out.field("readiness", readiness.Reason);
  out.key("channels").beginArray();
  Channels().ForEach([&](const ChannelCounters& channel) {
    out.beginObject();
    out.key("channel").integer(channel.Index);
    out.field("nodeAddress", channel.NodeAddress);
    out.key("remotePort").integer(channel.RemotePort);
    out.field("state", stateName(channel.GetState()));
    out.key("reconnects").integer(load(channel.Reconnects));
    out.key("openDeviceConnections").integer(channel.OpenConnections.load(std::memory_order_relaxed));
    out.key("deviceConnections").integer(load(channel.Connections));
    out.key("bytesFromDevices").integer(load(channel.BytesFromDevices));
    out.key("bytesToDevices").integer(load(channel.BytesToDevices));
    out.endObject();
  });
  out.endArray();

  const ServicePings& pings = Pings();
  out.key("keepAlive").beginObject();
  out.field("lastResult", pingResultName(static_cast<int>(pings.LastResult.Count())));
  out.key("pings").integer(pings.Total.Count());
  out.key("failures").integer(pings.Failures.Count());
  out.endObject();

  const ProxyOutcomes& proxy = ProxyReplies();
  out.key("proxy").beginObject();
  for (std::size_t i = 1; i < proxy.ByClass.size(); ++i) {
    out.key(ProxyOutcomes::classNames[i]).integer(proxy.ByClass[i]->Count());
  }
  out.key("other").integer(proxy.ByClass[0]->Count());
  out.key("connectEstablished").integer(proxy.ConnectEstablished.Count());
  out.key("connect502").integer(proxy.ConnectBadGateway.Count());
  out.endObject();

  // The open-descriptor limit bounds how many devices are served at once.
  out.key("descriptors").beginObject();
  if (const std::uint64_t limit = net::descriptorLimit()) {
    out.key("limit").integer(signedValue(limit));
  } else {
    out.key("limit").null();  // the platform has none
  }
  out.key("shortages").integer(signedValue(net::descriptorShortages()));
  out.endObject();
  out.endObject();
  return std::move(out).str();
}

}  // namespace status
