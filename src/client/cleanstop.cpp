#include "client/cleanstop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "client/service_notice.h"
#include "client/stoprequests.h"
#include "kelvologging/kelvologging.h"
#include "serviceconnector/serviceconnector.h"
#include "ssh/reversessh.h"

namespace client {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// From the first request to the exit, whatever hangs.
constexpr auto stopBudget = 3s;
// Kept back from the budget for the last line and the exit itself.
constexpr auto exitMargin = 200ms;
// The forwards' cancellation; the stop call to the service gets the rest
// but this, so that it gives up, and says so, before the last resort.
constexpr auto forwardsLimit = 1s;
constexpr auto stopCallMargin = 300ms;
// A start call in flight is waited for at most this long, so that the
// session it opens can still be ended within the budget.
constexpr auto startAnswerLimit = 1500ms;

std::atomic<SessionHolder> holder{SessionHolder::None};
std::atomic<int> exitStatus{0};
std::atomic<bool> stopStarted{false};
// Held while the session goes to the background copy and while a stop
// reads who holds it: either the copy gets the session whole, or the stop
// ends it and no copy is started.
std::mutex handOffLock;

[[noreturn]] void exitNow() { kelvologging::Logger::exitNow(exitStatus.load()); }

// For a thread that must go no further once a stop is under way: the stop
// ends the process.
[[noreturn]] void waitForTheStop() {
  while (true) std::this_thread::sleep_for(1h);
}

SessionHolder currentHolder() {
  std::lock_guard guard(handOffLock);
  return holder.load();
}

// Cancels the forwards (the nodes stop taking device connections), closes
// the SSH sessions and with them the TLS connections under them, tells the
// service the session ended, and exits.
[[noreturn]] void cleanStop(const std::string& request) {
  noticeStopping();
  auto& log = kelvologging::GetLogger();
  const std::string stopping = "Stopping on " + request + ": ";
  const auto deadline = Clock::now() + stopBudget - exitMargin;
  std::thread([deadline, stopping] {
    std::this_thread::sleep_until(deadline);
    kelvologging::GetLogger().Error(stopping + "the session did not end in time");
    exitNow();
  }).detach();

  auto current = currentHolder();
  const auto waitUntil = Clock::now() + startAnswerLimit;
  while (current == SessionHolder::Starting && Clock::now() < waitUntil) {
    std::this_thread::sleep_for(10ms);
    current = currentHolder();
  }
  switch (current) {
    case SessionHolder::Starting:
      log.Error(stopping + "the session service did not answer the start in time; a session it opens is not ended");
      break;
    case SessionHolder::None:
      log.Info(stopping + "no session to end");
      break;
    case SessionHolder::Copy:
      log.Info(stopping + "the session runs on in the background copy; the stop command ends it");
      break;
    case SessionHolder::ThisProcess: {
      reversessh::StopAllTunnels(forwardsLimit);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - stopCallMargin - Clock::now());
      if (auto error = serviceconnector::GetInstance().StopSession(std::max(left, 1ms))) {
        log.Error(stopping + "the session service did not take the end of the session:", error);
      } else {
        log.Info(stopping + "session ended on the service");
      }
      break;
    }
  }
  exitNow();
}

void onStopRequest(const char* request) {
  if (stopStarted.exchange(true)) {
    kelvologging::GetLogger().Info(std::string("Stopping at once on a second ") + request);
    exitNow();
  }
  // This thread stays free for a second request.
  std::thread([request = std::string(request)] { cleanStop(request); }).detach();
}

}  // namespace

void setSessionHolder(SessionHolder newHolder) {
  const auto before = holder.exchange(newHolder);
  if (!stopStarted.load()) return;
  // A start not yet asked for is never asked for.
  if (newHolder == SessionHolder::Starting) holder = before;
  waitForTheStop();
}

void handOffSession(const std::function<void()>& startCopy) {
  std::unique_lock guard(handOffLock);
  if (stopStarted.load()) {
    guard.unlock();
    waitForTheStop();
  }
  startCopy();
  holder = SessionHolder::Copy;
}

void setStopExitStatus(int status) { exitStatus = status; }

void handleStopRequests() { watchStopRequests(onStopRequest); }

}  // namespace client
