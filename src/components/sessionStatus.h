#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "components/json_fwd.h"
#include "components/sTunnel.h"

namespace components {

// The status report of a session: one entry per node address, in the order
// of first registration. Not locked: its owner guards it.
struct SessionStatus {
  std::string TunnelId;
  // Empty optional: the list was never created (JSON null).
  std::optional<std::vector<STunnel>> STunnels;

  const std::string& GetTunnelId() const { return TunnelId; }

  // Compact JSON, keys "tunnelId", "stunnels". Never fails.
  std::pair<std::string, common::Error> ToJSON() const;

  // Sets the flag of the entry with the same address (exact comparison), or
  // appends a copy of tunnel when there is none.
  void AddSTunnel(const STunnel& tunnel);

  bool operator==(const SessionStatus&) const = default;
};

void writeJson(json::Writer& out, const SessionStatus& status);
void readFields(json::ObjectReader& in, SessionStatus& status);

}  // namespace components
