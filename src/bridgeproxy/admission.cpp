#include "bridgeproxy/admission.h"

#include <boost/asio/buffer.hpp>

#include "asio/descriptors.h"
#include "asio/host_lookup.h"
#include "asio/host_port.h"
#include "bridgeproxy/http_server.h"
#include "bridgeproxy/proxy_server.h"
#include "kelvologging/outside_text.h"
#include "status/session_counters.h"

namespace bridgeproxy {

asio::awaitable<Admission> admit(const AccessRules& rules, const std::string& host, std::uint16_t port) {
  Admission admission;
  bool allowedByName = false;
  if ((admission.refusedBy = rules.refusesName(host, port, allowedByName))) co_return admission;
  const std::string service = std::to_string(port);
  auto [lookupError, found] = co_await net::lookupHost(host, service);  // concurrent: a slow name stalls no other dial
  if (lookupError) {
    // Even an address's lookup takes descriptors: with in-process streams
    // from the SSH side, this is where a shortage shows first.
    net::noteIfOutOfDescriptors(lookupError);
    admission.error = "dial tcp " + net::joinHostPort(host, service) + ": lookup " + host + ": " + lookupError.message();
    co_return admission;
  }
  for (const auto& entry : found) {
    const auto endpoint = entry.endpoint();
    if (auto refusedBy = rules.refusesAddress(endpoint.address(), port, allowedByName)) {
      if (!admission.refusedBy) admission.refusedBy = std::move(refusedBy);
      continue;
    }
    admission.endpoints.push_back(endpoint);
  }
  if (!admission.endpoints.empty()) admission.refusedBy.reset();
  co_return admission;
}

RefusedBy admitName(const AccessRules& rules, const std::string& host, std::uint16_t port) {
  bool allowedByName = false;
  if (auto refusedBy = rules.refusesName(host, port, allowedByName)) return refusedBy;
  if (!addressLiteral(host) && !allowedByName) return std::string("no allow-hosts entry");
  return std::nullopt;
}

asio::awaitable<void> replyRefused(ProxyCtx& ctx, ResponseWriter& w, const std::string& target,
                                   const std::string& rule) {
  const std::string shown = kelvologging::escapeControls(target);
  ctx.Warnf("Refused %v to %v: %v", ctx.Req != nullptr ? ctx.Req->Method : std::string(), shown,
            kelvologging::escapeControls(rule));
  const bool connect = ctx.Req != nullptr && ctx.Req->Method == "CONNECT";
  ::status::ProxyReplies().CountDenied(connect);
  w.CountedByHandler();
  const std::string body = "Forbidden: the Vantrel Connect client's access rules refuse " + shown + "\n";
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  w.WriteHeader(403);
  co_await w.Write(asio::buffer(body));
}

}  // namespace bridgeproxy
