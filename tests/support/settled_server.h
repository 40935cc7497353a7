#pragma once

// Whether a server started on a port that was free a moment ago listens
// there itself, rather than a parallel test's that took the port first.

#include <chrono>
#include <thread>

#include "support/loopback.h"
#include "support/program.h"

namespace testsupport {

// Whether a server that binds its port at once listens there itself: it
// accepts, and still runs a moment later (one that found the port taken
// ends).
inline bool settled(Program& server, int port) {
  if (!eventually([&] { return accepts(port) || !server.Running(); }, std::chrono::seconds(10))) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return server.Running() && accepts(port);
}

}  // namespace testsupport
