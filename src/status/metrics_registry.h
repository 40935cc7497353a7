#pragma once

// The process's one registry of named metrics, counters and timers, kept
// by the parts that count as they work (the TLS tunnels, the bridging
// proxy, the service pings) and read by the status pages. Names are
// dotted, their first part the part that keeps them ("tls.conn.open").
// Updates are lock-free for counters; a timer takes a short lock per
// sample.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace status {

// A count; one that goes down or is set serves as a gauge ("tls.conn.open",
// the last ping's result).
class Counter {
 public:
  void Inc(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Count() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations recorded: how many, their sum and the longest.
class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void Update(Duration d);
  std::int64_t Count() const;
  Duration Total() const;
  Duration Max() const;

 private:
  mutable std::mutex lock_;
  std::int64_t count_ = 0;
  Duration total_{};
  Duration max_{};
};

class Registry {
 public:
  // The metric of that name, registered on first use; references stay valid.
  Counter& GetOrRegisterCounter(const std::string& name);
  Timer& GetOrRegisterTimer(const std::string& name);

  // The values of the metrics registered so far whose names start with
  // `under`, by the rest of their names; each value is read on its own,
  // not as one consistent picture.
  struct TimerValues {
    std::string name;
    std::int64_t count = 0;
    Timer::Duration total{};
    Timer::Duration max{};
  };
  std::vector<std::pair<std::string, std::int64_t>> CounterSnapshot(std::string_view under) const;
  std::vector<TimerValues> TimerSnapshot(std::string_view under) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<Counter>> counters_;
  std::map<std::string, std::unique_ptr<Timer>> timers_;
};

// The process-wide registry.
Registry& DefaultRegistry();

}  // namespace status
