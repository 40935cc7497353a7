#pragma once

// The end of every tunnel of the process when the client stops: the
// serving loops watch for it, and the stop waits for the forwards they
// hold to be cancelled.

#include <chrono>

namespace reversessh {

// True once StopAllTunnels has been called.
bool stopping();

// Held by a session from the moment its forward is granted until it has
// cancelled the forward and disconnected.
class GrantedForward {
 public:
  GrantedForward();
  ~GrantedForward();
  GrantedForward(const GrantedForward&) = delete;
  GrantedForward& operator=(const GrantedForward&) = delete;
};

// The bound on each of a stopping session's last exchanges with the node
// (the forward's cancellation): the whole stop of the client has about 3 s.
inline constexpr std::chrono::seconds kStoppingExchangeLimit{1};

}  // namespace reversessh
