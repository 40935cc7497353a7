#pragma once

#include <condition_variable>
#include <mutex>

namespace ghostunnel {

// A counter that Wait blocks on until it is back at zero.
class WaitGroup {
 public:
  explicit WaitGroup(int count = 0) : count_(count) {}

  void Add(int delta) {
    std::lock_guard guard(lock_);
    count_ += delta;
    if (count_ <= 0) zero_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock guard(lock_);
    zero_.wait(guard, [this] { return count_ <= 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable zero_;
  int count_;
};

}  // namespace ghostunnel
