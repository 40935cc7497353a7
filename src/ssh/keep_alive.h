#pragma once

#include <chrono>
#include <optional>

#include <libssh/libssh.h>

namespace reversessh {

// A session's keep-alives, run by its serving loop without ever waiting for
// the node: "keepalive@openssh.com" with want-reply, the first at once, then
// one each interval once the one before has its reply. Any reply, success
// or failure, counts; one the node never answers holds back the next. When
// the session fails under a keep-alive (a transport error), they end with a
// Debug line; they close nothing.
class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeepAlive(Clock::time_point first) : due_(first) {}

  // Does what is due at `now`; never waits.
  void Step(ssh_session session, Clock::time_point now);
  // When Step has work next; none once the keep-alives have ended.
  std::optional<Clock::time_point> NextDue() const;

 private:
  Clock::time_point due_;
  bool sent_ = false;
  bool ended_ = false;
};

// The interval between keep-alives, 30 s; tests shorten it.
void setKeepAliveIntervalForTests(std::chrono::milliseconds interval);

}  // namespace reversessh
