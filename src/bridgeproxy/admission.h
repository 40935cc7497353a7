#pragma once

// A device's target judged by the access rules before anything is dialled:
// one lookup, whose passing addresses are all the dial may use, so a name
// that answers differently the next time cannot slip through. And the
// reply to a target the rules refuse.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "bridgeproxy/access_rules.h"
#include "common/error.h"

namespace bridgeproxy {

struct ProxyCtx;
class ResponseWriter;

struct Admission {
  common::Error error;  // the lookup failed: the dial's failure text
  RefusedBy refusedBy;  // the rule that refused the target
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // the addresses that passed, in the lookup's order
};

// The name, then each address it resolves to; refused when none passes.
boost::asio::awaitable<Admission> admit(const AccessRules& rules, const std::string& host, std::uint16_t port);

// The name alone, for a target an upstream proxy resolves: with an allow
// list, the name must be on it.
RefusedBy admitName(const AccessRules& rules, const std::string& host, std::uint16_t port);

// 403 with a one-line body naming the target, counted as denied (plain or
// CONNECT), and the rule in the log. The connection stays usable.
boost::asio::awaitable<void> replyRefused(ProxyCtx& ctx, ResponseWriter& w, const std::string& target,
                                          const std::string& rule);

}  // namespace bridgeproxy
