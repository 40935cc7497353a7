#pragma once

// Session-wide numbers beside the channels': the launch verdict, the
// service keep-alive pings and the bridging proxy's replies. Relaxed
// atomics, updated where each event already happens.

#include <array>
#include <atomic>
#include <cstdint>

namespace status {

// Set once the launch wave is over with a channel up (the success flag file
// is written then).
std::atomic<bool>& LaunchWaveOver();

struct ServicePings {
  enum Result : int { None, Ok, Failed };
  std::atomic<int> LastResult{None};
  std::atomic<std::uint64_t> Total{0};
  std::atomic<std::uint64_t> Failures{0};

  void Record(bool ok) {
    Total.fetch_add(1, std::memory_order_relaxed);
    if (!ok) Failures.fetch_add(1, std::memory_order_relaxed);
    LastResult.store(ok ? Ok : Failed, std::memory_order_relaxed);
  }
};
ServicePings& Pings();

// The bridging proxy's answers: plain requests by status class, CONNECT by
// whether the tunnel opened or got the 502 reply.
struct ProxyOutcomes {
  std::array<std::atomic<std::uint64_t>, 6> ByClass{};  // [1] 1xx ... [5] 5xx; [0] anything else
  std::atomic<std::uint64_t> ConnectEstablished{0};
  std::atomic<std::uint64_t> ConnectBadGateway{0};

  void CountStatus(unsigned status) {
    const unsigned statusClass = status / 100;
    ByClass[statusClass < ByClass.size() ? statusClass : 0].fetch_add(1, std::memory_order_relaxed);
  }
  void CountConnect(bool established) {
    (established ? ConnectEstablished : ConnectBadGateway).fetch_add(1, std::memory_order_relaxed);
  }
};
ProxyOutcomes& ProxyReplies();

}  // namespace status
