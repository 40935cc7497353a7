#pragma once

#include <string>

#include "components/json_fwd.h"

namespace components {

// One tunnel to one node server. All three fields are JSON strings.
struct Channel {
  std::string TargetAddress;     // node host and port joined by ":"
  std::string ListenPort;        // local port of the channel's TLS tunnel listener
  std::string RemoteTunnelPort;  // port the node opens for the reverse forward

  const std::string& GetTargetAddress() const { return TargetAddress; }
  const std::string& GetListenPort() const { return ListenPort; }
  const std::string& GetRemoteTunnelPort() const { return RemoteTunnelPort; }

  bool operator==(const Channel&) const = default;
};

void writeJson(json::Writer& out, const Channel& channel);
void readFields(json::ObjectReader& in, Channel& channel);

}  // namespace components
