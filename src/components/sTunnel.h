#pragma once

#include <string>

#include "components/json_fwd.h"

namespace components {

// The state of the tunnel to one node address.
struct STunnel {
  std::string Address;  // the channel's TargetAddress
  bool Connected = false;

  const std::string& GetAddress() const { return Address; }
  bool IsConnected() const { return Connected; }
  void SetConnected(bool connected) { Connected = connected; }

  bool operator==(const STunnel&) const = default;
};

void writeJson(json::Writer& out, const STunnel& tunnel);
void readFields(json::ObjectReader& in, STunnel& tunnel);

}  // namespace components
