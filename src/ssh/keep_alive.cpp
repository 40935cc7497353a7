#include "ssh/keep_alive.h"

#include <atomic>

#include <libssh/server.h>  // ssh_send_keepalive

#include "kelvologging/logger.h"
#include "ssh/session_end.h"
#include "ssh/tunnel_log.h"

namespace reversessh {
namespace {

std::atomic<long long> _keepAliveIntervalMs{30'000};

}  // namespace

void KeepAlive::Step(ssh_session session, Clock::time_point now) {
  if (ended_ || now < due_) return;
  // libssh keeps one global request in flight, and in non-blocking mode a
  // call never waits for its reply: it sends a keep-alive when none is in
  // flight, takes the reply of the one in flight once that has come (and
  // then sends nothing), and otherwise only reads what has arrived. So the
  // first call takes a reply that has come and the second sends the next;
  // while the node has not answered, both leave the one in flight alone.
  if (sent_) ssh_send_keepalive(session);
  ssh_send_keepalive(session);
  sent_ = true;
  due_ = now + std::chrono::milliseconds(_keepAliveIntervalMs.load());
  if (!sessionUp(session)) {
    sshLog().Debug("Got an error when trying to send OOB to SSH connection", sessionEndCause(session));
    ended_ = true;
  }
}

std::optional<KeepAlive::Clock::time_point> KeepAlive::NextDue() const {
  if (ended_) return std::nullopt;
  return due_;
}

void setKeepAliveIntervalForTests(std::chrono::milliseconds interval) {
  _keepAliveIntervalMs.store(interval.count());
}

}  // namespace reversessh
