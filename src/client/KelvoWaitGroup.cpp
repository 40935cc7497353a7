#include "client/KelvoWaitGroup.h"

namespace client {

void KelvoWaitGroup::SetEnabled(bool enable) {
  {
    std::lock_guard guard(lock_);
    enabled_.store(enable);
  }
  changed_.notify_all();
}

void KelvoWaitGroup::Add(int delta) {
  if (!enabled_.load()) return;
  bool released = false;
  {
    std::lock_guard guard(lock_);
    // More Done calls than slots cannot wake anybody twice: stay at zero.
    count_ = count_ + delta < 0 ? 0 : count_ + delta;
    released = count_ == 0;
  }
  if (released) changed_.notify_all();
}

void KelvoWaitGroup::Wait() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return !enabled_.load() || count_ == 0; });
}

}  // namespace client
