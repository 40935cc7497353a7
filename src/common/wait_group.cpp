#include "common/wait_group.h"

namespace common {

void WaitGroup::Add(int delta) {
  bool released = false;
  {
    std::lock_guard guard(lock_);
    if (!counting_) return;
    // More Done calls than tasks cannot release anybody twice, nor let a
    // later Add go uncounted: the count stays at zero.
    count_ = count_ + delta < 0 ? 0 : count_ + delta;
    released = count_ == 0;
  }
  if (released) released_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock guard(lock_);
  released_.wait(guard, [this] { return !counting_ || count_ == 0; });
}

void WaitGroup::SetCounting(bool on) {
  {
    std::lock_guard guard(lock_);
    if (counting_ == on) return;
    counting_ = on;
    count_ = 0;
  }
  released_.notify_all();
}

bool WaitGroup::Counting() const {
  std::lock_guard guard(lock_);
  return counting_;
}

}  // namespace common
