#pragma once

// A small registry of named metrics: counters and timers. Updates are
// lock-free for counters; a timer takes a short lock per sample.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ghostunnel {

class Counter {
 public:
  void Inc(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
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

  // The values of every metric registered so far, by name; each value is
  // read on its own, not as one consistent picture.
  struct TimerValues {
    std::string name;
    std::int64_t count = 0;
    Timer::Duration total{};
    Timer::Duration max{};
  };
  std::vector<std::pair<std::string, std::int64_t>> CounterSnapshot() const;
  std::vector<TimerValues> TimerSnapshot() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<Counter>> counters_;
  std::map<std::string, std::unique_ptr<Timer>> timers_;
};

// The process-wide registry.
Registry& DefaultRegistry();

}  // namespace ghostunnel
