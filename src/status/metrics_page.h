#pragma once

// The /metrics page in the Prometheus text format: the TLS tunnels'
// registry, the channels, the service pings and the bridging proxy, every
// name prefixed "vantrel_". Channel metrics carry the channel's number and
// its node address as labels; nothing secret is ever a label or a value.

#include <string>

#include "status/session_facts.h"

namespace status {

std::string metricsPage(const SessionFacts& facts);

}  // namespace status
