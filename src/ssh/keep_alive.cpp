#include "ssh/keep_alive.h"

#include <algorithm>
#include <atomic>

#include <libssh/server.h>  // ssh_send_keepalive

#include "kelvologging/logger.h"
#include "ssh/session_end.h"
#include "ssh/tunnel_log.h"

namespace reversessh {
namespace {

constexpr int kIntervalsWithoutReply = 3;

std::atomic<long long> _keepAliveIntervalMs{30'000};

std::chrono::milliseconds interval() { return std::chrono::milliseconds(_keepAliveIntervalMs.load()); }

std::chrono::milliseconds replyLimit() { return kIntervalsWithoutReply * interval(); }

}  // namespace

KeepAlive::KeepAlive(ssh_session session, Clock::time_point first) : session_(session), due_(first) {
  ssh_set_counters(session_, nullptr, &received_);
}

// libssh keeps the pointer: it must not outlive this object.
KeepAlive::~KeepAlive() { ssh_set_counters(session_, nullptr, nullptr); }

void KeepAlive::noteHeard() {
  if (received_.in_packets == packetsSeen_) return;
  packetsSeen_ = received_.in_packets;
  unansweredSince_.reset();
}

void KeepAlive::Step(Clock::time_point now) {
  if (ended_) return;
  noteHeard();
  if (unansweredSince_ && now - *unansweredSince_ >= replyLimit()) {
    silent_ = true;
    ended_ = true;
    return;
  }
  if (now < due_) return;
  // libssh keeps one global request in flight, and in non-blocking mode a
  // call never waits for its reply: it sends a keep-alive when none is in
  // flight, takes the reply of the one in flight once that has come (and
  // then sends nothing), and otherwise only reads what has arrived. So the
  // first call takes a reply that has come and the second sends the next;
  // while the node has not answered, both leave the one in flight alone.
  if (sent_) ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
  sent_ = true;
  due_ = now + interval();
  if (!sessionUp(session_)) {
    sshLog().Debug("Got an error when trying to send OOB to SSH connection", sessionEndCause(session_));
    ended_ = true;
    return;
  }
  // A reply taken just now was to the keep-alive before: the wait starts
  // again with the one in flight now.
  noteHeard();
  if (!unansweredSince_) unansweredSince_ = now;
}

std::optional<KeepAlive::Clock::time_point> KeepAlive::NextDue() const {
  if (ended_) return std::nullopt;
  if (unansweredSince_) return std::min(due_, *unansweredSince_ + replyLimit());
  return due_;
}

void setKeepAliveIntervalForTests(std::chrono::milliseconds interval) {
  _keepAliveIntervalMs.store(interval.count());
}

std::string keepAliveReplyLimitText() {
  const auto limit = replyLimit();
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace reversessh
