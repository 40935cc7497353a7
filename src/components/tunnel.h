#pragma once

#include <optional>
#include <string>
#include <vector>

#include "components/channel.h"
#include "components/json_fwd.h"

namespace components {

// The credentials shared by a group of channels, each as base64 text.
struct Tunnel {
  std::string SshKey;   // SSH private key (PEM) for the reverse SSH login
  std::string KeyCert;  // client certificate and key as a keystore
  std::string RootCa;   // PEM bundle of the CAs a node's certificate chains to
  // Empty optional: the list was never created (JSON null).
  std::optional<std::vector<Channel>> Channels;

  const std::vector<Channel>& GetChannels() const;

  // The decoded bytes of the three credentials, read leniently
  // (decodeBase64Lenient): the bytes of the whole groups before a fault.
  std::string GetSshKey() const;
  std::string GetKeyCert() const;
  std::string GetRootCa() const;

  bool operator==(const Tunnel&) const = default;
};

void writeJson(json::Writer& out, const Tunnel& tunnel);
void readFields(json::ObjectReader& in, Tunnel& tunnel);

}  // namespace components
