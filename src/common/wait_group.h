#pragma once

#include <condition_variable>
#include <mutex>

namespace common {

// A count of tasks under way that Wait blocks on until it is back at zero.
// It can be switched off: that releases every waiter, and until it is
// switched on again (at zero) Add and Done do nothing and Wait returns at
// once, so nobody waits for tasks that are no longer counted.
class WaitGroup {
 public:
  explicit WaitGroup(int count = 0, bool counting = true) : count_(count), counting_(counting) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta);
  void Done() { Add(-1); }
  // Returns when the count is zero or counting is off.
  void Wait();

  void SetCounting(bool on);
  bool Counting() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable released_;
  int count_;
  bool counting_;
};

}  // namespace common
