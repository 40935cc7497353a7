/*
 * Keeps named counters and timers that are created on first request and read back as snapshots.
 * The registry's lock guards only its two maps; each timer guards its own values, so recording a
 * sample through a held reference never contends with lookups. Snapshots hold the registry's lock
 * and then take each timer's, an order that stays free of deadlock because no timer method takes
 * the registry's.
 */
#include "ghostunnel/metrics.h"

namespace ghostunnel {

void Timer::Update(Duration d) {
  std::lock_guard guard(lock_);
  ++count_;
  total_ += d;
  if (d > max_) max_ = d;
}

std::int64_t Timer::Count() const {
  std::lock_guard guard(lock_);
  return count_;
}

Timer::Duration Timer::Total() const {
  std::lock_guard guard(lock_);
  return total_;
}

Timer::Duration Timer::Max() const {
  std::lock_guard guard(lock_);
  return max_;
}

Counter& Registry::GetOrRegisterCounter(const std::string& name) {
  std::lock_guard guard(lock_);
  // operator[] leaves a null pointer for a new name, which the next line fills while the lock is
  // still held.
  auto& slot = counters_[name];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Timer& Registry::GetOrRegisterTimer(const std::string& name) {
  std::lock_guard guard(lock_);
  auto& slot = timers_[name];
  if (!slot) slot = std::make_unique<Timer>();
  return *slot;
}

std::vector<std::pair<std::string, std::int64_t>> Registry::CounterSnapshot() const {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::string, std::int64_t>> values;
  for (const auto& [name, counter] : counters_) values.emplace_back(name, counter->Count());
  return values;
}

std::vector<Registry::TimerValues> Registry::TimerSnapshot() const {
  std::lock_guard guard(lock_);
  std::vector<TimerValues> values;
  // Three separate locks: a sample landing after Count() can give a count of 4 beside a total of 5
  // samples.
  for (const auto& [name, timer] : timers_) values.push_back({name, timer->Count(), timer->Total(), timer->Max()});
  return values;
}

Registry& DefaultRegistry() {
  // Never destroyed: connection handlers may still update it at exit.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace ghostunnel
