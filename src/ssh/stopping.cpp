#include "ssh/stopping.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ssh/reversessh.h"
#include "ssh/socket_io.h"

namespace reversessh {

namespace {

std::atomic<bool> stopRequested{false};
std::mutex grantedLock;
std::condition_variable grantedChanged;
int granted = 0;

}  // namespace

bool stopping() { return stopRequested.load(); }

GrantedForward::GrantedForward() {
  std::lock_guard guard(grantedLock);
  ++granted;
}

GrantedForward::~GrantedForward() {
  std::lock_guard guard(grantedLock);
  --granted;
  grantedChanged.notify_all();
}

bool StopAllTunnels(std::chrono::milliseconds limit) {
  stopRequested = true;
  raiseStopSignal();  // the serving loops wait without a limit
  std::unique_lock guard(grantedLock);
  return grantedChanged.wait_for(guard, limit, [] { return granted == 0; });
}

}  // namespace reversessh
