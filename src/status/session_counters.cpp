#include "status/session_counters.h"

namespace status {

// Never destroyed: other threads may still count at exit.

std::atomic<bool>& LaunchWaveOver() {
  static auto* over = new std::atomic<bool>(false);
  return *over;
}

ServicePings& Pings() {
  static auto* pings = new ServicePings();
  return *pings;
}

ProxyOutcomes& ProxyReplies() {
  static auto* outcomes = new ProxyOutcomes();
  return *outcomes;
}

}  // namespace status
