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

std::array<Counter*, 6> ProxyOutcomes::registered(const char* const (&names)[6]) {
  std::array<Counter*, 6> counters{};
  for (std::size_t i = 0; i < counters.size(); ++i) {
    counters[i] = &DefaultRegistry().GetOrRegisterCounter(std::string("proxy.requests.") + names[i]);
  }
  return counters;
}

ProxyOutcomes& ProxyReplies() {
  static auto* outcomes = new ProxyOutcomes();
  return *outcomes;
}

}  // namespace status
