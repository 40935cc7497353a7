#pragma once

// The parts of the PAC evaluator behind evaluatePac: its JavaScript library
// of PAC functions and the name lookups of dnsResolve and myIpAddress.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace proxydetect {

// The standard PAC functions other than dnsResolve and myIpAddress, as a
// script that defines them in the global object, which must already hold
// dnsResolve.
std::string_view pacFunctionsScript();

// The first IPv4 address of name as the system's resolver gives it (an IPv4
// literal is itself), or none: no such address, not a name, or no answer
// before deadline (the lookup is then left to end on its own).
std::optional<std::string> resolveIPv4(const std::string& name, std::chrono::steady_clock::time_point deadline);

// This machine's IPv4 address: the first that is not a loopback one of the
// addresses its own name resolves to, else a loopback one, else
// "127.0.0.1".
std::string myIPv4Address(std::chrono::steady_clock::time_point deadline);

}  // namespace proxydetect
