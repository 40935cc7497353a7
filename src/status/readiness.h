#pragma once

// Whether the session serves devices: ready once the launch wave is over
// with a channel up, and for as long as a channel stays up; degraded (still
// ready) while some channel is not up: failed for good, or reconnecting.

#include <string>

namespace status {

struct Readiness {
  bool Ready = false;
  std::string Reason;  // "ready", "degraded (...)", or why not
};

Readiness readinessOf(bool launchWaveOver, int channelsUp, int channels);

// From the session's counters now.
Readiness currentReadiness();

}  // namespace status
