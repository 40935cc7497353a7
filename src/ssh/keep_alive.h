#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <libssh/libssh.h>

namespace reversessh {

// A session's keep-alives, run by its serving loop without ever waiting for
// the node: "keepalive@openssh.com" with want-reply, the first at once, then
// one each interval once the one before has its reply. Any reply, success
// or failure, counts; one the node never answers holds back the next. When
// the session fails under a keep-alive (a transport error), they end with a
// Debug line; they close nothing.
//
// A node that leaves a keep-alive without a reply for three intervals is
// taken for gone (a node process that hangs keeps its connection open and
// says nothing): the keep-alives end and NodeSilent says so, for the loop
// to end the session. libssh tells no reply apart from other packets, so
// any packet from the node counts as a sign of life: a node that moves
// device data is not gone, whatever it does with keep-alives.
class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts the packets the session receives from now until destroyed.
  KeepAlive(ssh_session session, Clock::time_point first);
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Does what is due at `now`; never waits.
  void Step(Clock::time_point now);
  // When Step has work next; none once the keep-alives have ended.
  std::optional<Clock::time_point> NextDue() const;
  // True once a keep-alive went without a reply for three intervals.
  bool NodeSilent() const { return silent_; }
  // Packets the session has read so far: the loop sees by it whether a
  // call read what only a later round takes.
  std::uint64_t PacketsReceived() const { return received_.in_packets; }

 private:
  // Forgets the wait for a reply when a packet came since the last look.
  void noteHeard();

  ssh_session session_;
  ssh_counter_struct received_{};  // libssh adds every packet it reads
  std::uint64_t packetsSeen_ = 0;
  Clock::time_point due_;
  // When the oldest keep-alive still without any word from the node went out.
  std::optional<Clock::time_point> unansweredSince_;
  bool sent_ = false;
  bool ended_ = false;
  bool silent_ = false;
};

// The interval between keep-alives, 30 s; tests shorten it.
void setKeepAliveIntervalForTests(std::chrono::milliseconds interval);

// How long a keep-alive may go without a reply, as the log says it: "90 s".
std::string keepAliveReplyLimitText();

}  // namespace reversessh
