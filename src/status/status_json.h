#pragma once

// The /status page: the session, every channel's state and counters, the
// service keep-alive pings and the bridging proxy's replies, as JSON. Only
// addresses, ports and numbers: never a token, key or credential.

#include <ctime>
#include <string>

#include "status/session_facts.h"

namespace status {

std::string statusJson(const SessionFacts& facts);

// "2024-05-01T12:00:00Z"
std::string utcTimestamp(std::time_t moment);

}  // namespace status
