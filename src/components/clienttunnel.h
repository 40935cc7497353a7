#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "components/json_fwd.h"
#include "components/tunnel.h"

namespace components {

// The tunnel configuration of one session, as the service issues it.
struct ClientTunnel {
  std::string TunnelId;
  // Empty optional: the list was never created (JSON null).
  std::optional<std::vector<Tunnel>> Tunnels;

  const std::string& GetTunnelId() const { return TunnelId; }
  const std::vector<Tunnel>& GetTunnels() const;

  // Compact JSON, keys "TunnelId", "Tunnels". Never fails; the error is kept
  // for callers that treat every encoding alike.
  std::pair<std::string, common::Error> ToJsonString() const;

  bool operator==(const ClientTunnel&) const = default;
};

// Decodes a configuration; on an error there is no record, only the error.
std::pair<std::optional<ClientTunnel>, common::Error> FromJson(std::string_view text);

void writeJson(json::Writer& out, const ClientTunnel& tunnel);
void readFields(json::ObjectReader& in, ClientTunnel& tunnel);

}  // namespace components
