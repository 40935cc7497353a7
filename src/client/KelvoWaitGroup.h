#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace client {

// A wait group with a switch: while enabled, Add, Done and Wait act on the
// counter; while disabled they do nothing and Wait returns at once.
// Switching it off also releases every task waiting on it, so nobody waits
// for slots that will no longer be counted.
class KelvoWaitGroup {
 public:
  explicit KelvoWaitGroup(bool enabled = false) : enabled_(enabled) {}
  KelvoWaitGroup(const KelvoWaitGroup&) = delete;
  KelvoWaitGroup& operator=(const KelvoWaitGroup&) = delete;

  void SetEnabled(bool enable);
  bool IsEnabled() const { return enabled_.load(); }

  void Add(int delta);
  void Done() { Add(-1); }
  // Returns when the counter is zero or the group is switched off.
  void Wait();

 private:
  std::atomic<bool> enabled_;
  std::mutex lock_;
  std::condition_variable changed_;
  long count_ = 0;
};

}  // namespace client
