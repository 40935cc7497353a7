#pragma once

#include "common/wait_group.h"

namespace client {

// The launcher's wait group with a switch: while enabled, Add, Done and
// Wait act on the counter; while disabled they do nothing and Wait returns
// at once. Switching it off also releases every task waiting on it, so
// nobody waits for slots that will no longer be counted.
class KelvoWaitGroup {
 public:
  explicit KelvoWaitGroup(bool enabled = false) : group_(0, enabled) {}

  void SetEnabled(bool enable) { group_.SetCounting(enable); }
  bool IsEnabled() const { return group_.Counting(); }

  void Add(int delta) { group_.Add(delta); }
  void Done() { group_.Done(); }
  // Returns when the counter is zero or the group is switched off.
  void Wait() { group_.Wait(); }

 private:
  common::WaitGroup group_;
};

}  // namespace client
