#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>

#include <vector>

#include "asio/host_lookup.h"
#include "proxydetect/pac_engine.h"

namespace proxydetect {

namespace asio = boost::asio;

namespace {

// The IPv4 addresses of name; a lookup that has not answered by the deadline
// is given up (its thread ends on its own, its answer dropped).
std::vector<asio::ip::address_v4> lookUpIPv4(const std::string& name, std::chrono::steady_clock::time_point deadline) {
  // Hostile scripts pass anything: no resolver sees what no host is called.
  if (name.empty() || name.size() > 253 || name.find('\0') != std::string::npos) return {};
  asio::io_context context;
  asio::cancellation_signal giveUp;
  std::optional<net::LookupResult> answer;
  asio::co_spawn(context, net::lookupHost(name, "0", net::LookupFlags()),
                 asio::bind_cancellation_slot(giveUp.slot(), [&](std::exception_ptr failure, net::LookupResult result) {
                   if (!failure) answer = std::move(result);
                 }));
  context.run_until(deadline);
  if (!answer && !context.stopped()) {
    giveUp.emit(asio::cancellation_type::terminal);
    context.restart();
    context.run();
  }
  std::vector<asio::ip::address_v4> addresses;
  if (!answer || answer->error) return addresses;
  for (const auto& entry : answer->endpoints) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) addresses.push_back(address.to_v4());
  }
  return addresses;
}

}  // namespace

std::optional<std::string> resolveIPv4(const std::string& name, std::chrono::steady_clock::time_point deadline) {
  const auto addresses = lookUpIPv4(name, deadline);
  if (addresses.empty()) return std::nullopt;
  return addresses.front().to_string();
}

std::string myIPv4Address(std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code error;
  const std::string self = asio::ip::host_name(error);
  std::optional<asio::ip::address_v4> loopback;
  if (!error) {
    for (const auto& address : lookUpIPv4(self, deadline)) {
      if (!address.is_loopback()) return address.to_string();
      if (!loopback) loopback = address;
    }
  }
  return loopback ? loopback->to_string() : "127.0.0.1";
}

}  // namespace proxydetect
