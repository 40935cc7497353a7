#pragma once

// Name lookups that run side by side. getaddrinfo blocks, and Asio's
// resolver runs one lookup at a time per io_context, so one slow name would
// stall every other dial. Here each lookup of a name runs on a thread of its
// own and its answer is posted back to the caller's executor. A caller that
// stops waiting (cancellation, e.g. by a dial's time-out) goes on at once;
// the thread's late answer is dropped.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>

namespace net {

using Endpoints = boost::asio::ip::tcp::resolver::results_type;
using LookupFlags = boost::asio::ip::resolver_base::flags;

struct LookupResult {
  boost::system::error_code error;
  Endpoints endpoints;
};

// A blocking lookup of host and port (a number, or a service name where the
// flags allow it).
using LookupFunction = std::function<LookupResult(const std::string& host, const std::string& port, LookupFlags flags)>;

// getaddrinfo on the calling thread, with Asio's error codes.
LookupResult systemLookup(const std::string& host, const std::string& port, LookupFlags flags);

// Puts another blocking lookup in the place of systemLookup and returns the
// one it replaces; tests use it to stand in for a slow name server.
LookupFunction replaceLookupFunction(LookupFunction lookup);

// The addresses of host:port. IP literals are converted at once, without a
// thread; a name is looked up on a thread of its own. A cancelled wait ends
// with boost::asio::error::operation_aborted.
boost::asio::awaitable<LookupResult> lookupHost(std::string host, std::string port,
                                                LookupFlags flags = boost::asio::ip::resolver_base::address_configured);

}  // namespace net
