#pragma once

#include <string>

#include "common/error.h"

namespace client {

// Checks the proxy flags; a failure is a fatal record (status 1).
void validateArgs();

// True for an IPv4 address in dotted decimal or an IPv6 address in text form.
bool isIpAddress(const std::string& text);

// Checks a port text: decimal digits only, with a value from 1 to 65535.
// The error reads like `parsing "70000": value out of range`.
common::Error checkPort(const std::string& text);

}  // namespace client
