/*
 * Keeps one tunnel running in the calling thread: connectAndReverse blocks for a session's whole
 * life, and each return leads to a stop, a final report or another pass.
 */
#include "ssh/reversessh.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "kelvologging/logger.h"
#include "serviceconnector/serviceconnector.h"
#include "ssh/session.h"
#include "ssh/stopping.h"
#include "ssh/tunnel_log.h"

namespace reversessh {

namespace {

constexpr int kMaxRetries = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(200);

}  // namespace

void SSHtunnel::Start(SshCallback cb, kelvologging::Logger& logger) {
  setTunnelLogger(logger);
  retryCount = 0;
  // Stored before the loop because connectAndReverse calls it through the tunnel when a session
  // comes up.
  callback = std::move(cb);
  const std::string remotePort = std::to_string(Remote.Port);
  for (;;) {
    if (stopping()) return;
    const common::Error err = connectAndReverse(*this);
    if (stopping()) return;
    sshLog().Debug("Got SSH error on tunnel " + remotePort, err);
    // connectAndReverse zeroes the count once a session is up, so a drop after three failed
    // attempts finds 0 here, not 3, and is retried.
    if (retryCount >= kMaxRetries) {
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
    std::this_thread::sleep_for(kRetryPause);
    // A local copy, since the detached thread below may outlive this tunnel.
    const std::string targetAddress = Channel.GetTargetAddress();
    sshLog().Debugf("Registering %s in session with connected=%t", targetAddress, false);
    // A slow service must not delay the retry.
    std::thread([targetAddress] { serviceconnector::GetInstance().STunnelStatus(targetAddress, false); }).detach();
  }
}

}  // namespace reversessh
