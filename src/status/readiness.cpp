#include "status/readiness.h"

#include "status/channel_state.h"
#include "status/session_counters.h"

namespace status {

Readiness readinessOf(bool launchWaveOver, int channelsUp, int channels) {
  const std::string count = " (" + std::to_string(channelsUp) + " of " + std::to_string(channels) + " channels up)";
  if (!launchWaveOver) return {false, "starting: the tunnels are being launched" + count};
  if (channelsUp == 0) return {false, "no channel is up" + count};
  // Devices are served, but not on every node of the session.
  if (channelsUp < channels) return {true, "degraded" + count};
  return {true, "ready"};
}

Readiness currentReadiness() {
  int up = 0;
  int all = 0;
  Channels().ForEach([&](const ChannelCounters& channel) {
    ++all;
    if (channel.GetState() == ChannelState::Up) ++up;
  });
  return readinessOf(LaunchWaveOver().load(std::memory_order_relaxed), up, all);
}

}  // namespace status
