#include "status/metrics_registry.h"

namespace status {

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

std::vector<std::pair<std::string, std::int64_t>> Registry::CounterSnapshot(std::string_view under) const {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::string, std::int64_t>> values;
  for (const auto& [name, counter] : counters_) {
    if (name.starts_with(under)) values.emplace_back(name.substr(under.size()), counter->Count());
  }
  return values;
}

std::vector<Registry::TimerValues> Registry::TimerSnapshot(std::string_view under) const {
  std::lock_guard guard(lock_);
  std::vector<TimerValues> values;
  for (const auto& [name, timer] : timers_) {
    if (name.starts_with(under)) {
      values.push_back({name.substr(under.size()), timer->Count(), timer->Total(), timer->Max()});
    }
  }
  return values;
}

Registry& DefaultRegistry() {
  // Never destroyed: connection handlers may still update it at exit.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace status
