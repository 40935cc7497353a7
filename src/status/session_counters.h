#pragma once

// Session-wide numbers beside the channels': the launch verdict, the
// service keep-alive pings and the bridging proxy's replies. The counts
// live in the metrics registry ("service.*", "proxy.*"), updated where
// each event already happens.

#include <array>
#include <atomic>

#include "status/metrics_registry.h"

namespace status {

// Set once the launch wave is over with a channel up (the success flag file
// is written then).
std::atomic<bool>& LaunchWaveOver();

struct ServicePings {
  enum Result : int { None, Ok, Failed };
  Counter& LastResult = DefaultRegistry().GetOrRegisterCounter("service.pings.last_result");  // a Result
  Counter& Total = DefaultRegistry().GetOrRegisterCounter("service.pings.total");
  Counter& Failures = DefaultRegistry().GetOrRegisterCounter("service.pings.failures");

  void Record(bool ok) {
    Total.Inc();
    if (!ok) Failures.Inc();
    LastResult.Set(ok ? Ok : Failed);
  }
};
ServicePings& Pings();

// The bridging proxy's answers: plain requests by status class, CONNECT by
// whether the tunnel opened or got the 502 reply; either refused by the
// access rules apart (their 403 counts there only).
struct ProxyOutcomes {
  static constexpr const char* classNames[] = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};
  std::array<Counter*, 6> ByClass = registered(classNames);  // [1] 1xx ... [5] 5xx; [0] anything else
  Counter& ConnectEstablished = DefaultRegistry().GetOrRegisterCounter("proxy.connects.established");
  Counter& ConnectBadGateway = DefaultRegistry().GetOrRegisterCounter("proxy.connects.502");
  Counter& Denied = DefaultRegistry().GetOrRegisterCounter("proxy.requests.denied");
  Counter& ConnectDenied = DefaultRegistry().GetOrRegisterCounter("proxy.connects.denied");

  void CountStatus(unsigned status) {
    const unsigned statusClass = status / 100;
    ByClass[statusClass < ByClass.size() ? statusClass : 0]->Inc();
  }
  void CountConnect(bool established) { (established ? ConnectEstablished : ConnectBadGateway).Inc(); }
  void CountDenied(bool connect) { (connect ? ConnectDenied : Denied).Inc(); }

 private:
  static std::array<Counter*, 6> registered(const char* const (&names)[6]);
};
ProxyOutcomes& ProxyReplies();

}  // namespace status
