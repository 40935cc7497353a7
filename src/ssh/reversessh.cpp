#include "ssh/reversessh.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "kelvologging/logger.h"
#include "serviceconnector/serviceconnector.h"
#include "ssh/session.h"
#include "ssh/stopping.h"
#include "ssh/tunnel_log.h"

namespace reversessh {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRetries = 3;
constexpr auto kRetryPause = milliseconds(200);
constexpr auto kLongestRetryPause = milliseconds(10'000);
// How often a pause looks whether the client stops.
constexpr auto kPauseSlice = milliseconds(50);

// The pause before the retry-th attempt in a reconnect window.
milliseconds backOff(int retry) {
  milliseconds pause = kRetryPause;
  for (int i = 1; i < retry && pause < kLongestRetryPause; ++i) pause *= 2;
  return std::min(pause, kLongestRetryPause);
}

// Sleeps, but returns early once the client stops.
void pause(milliseconds length) {
  const auto end = Clock::now() + length;
  for (auto now = Clock::now(); now < end && !stopping(); now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kPauseSlice, end - now));
  }
}

}  // namespace

void SSHtunnel::Start(SshCallback cb, kelvologging::Logger& logger) {
  setTunnelLogger(logger);
  retryCount = 0;
  callback = std::move(cb);
  const std::string remotePort = std::to_string(Remote.Port);
  std::optional<Clock::time_point> droppedAt;  // when the last session that was up ended
  for (;;) {
    if (stopping()) return;
    const common::Error err = connectAndReverse(*this);
    if (stopping()) return;
    // A session came up in this attempt (it set the count back to 0) and has ended.
    if (established && retryCount == 0) droppedAt = Clock::now();
    const bool inWindow = droppedAt && Clock::now() - *droppedAt < ReconnectWindow;
    sshLog().Debug("Got SSH error on tunnel " + remotePort, err);
    if (retryCount >= kMaxRetries && !inWindow) {
      sshLog().Debug("SSH Tunnel to " + remotePort + " timed out after retrying");
      callback(false, *this, err);
      return;
    }
    ++retryCount;
    if (Counters != nullptr) {
      Counters->SetState(status::ChannelState::Reconnecting);
      status::ChannelCounters::Add(Counters->Reconnects, 1);
    }
    sshLog().Debug("SSH Tunnel to " + remotePort + " hit error, sleeping and retrying...");
    pause(inWindow ? backOff(retryCount) : kRetryPause);
    const std::string targetAddress = Channel.GetTargetAddress();
    sshLog().Debugf("Registering %s in session with connected=%t", targetAddress, false);
    // A slow service must not delay the retry.
    std::thread([targetAddress] { serviceconnector::GetInstance().STunnelStatus(targetAddress, false); }).detach();
  }
}

}  // namespace reversessh
