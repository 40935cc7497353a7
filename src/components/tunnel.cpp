/*
 * Carries the credentials as base64 text, which the JSON functions pass through unchanged and the
 * getters decode afresh on each call.
 */
#include "components/tunnel.h"

#include "components/base64.h"
#include "components/json_reader.h"
#include "components/json_writer.h"

namespace components {

const std::vector<Channel>& Tunnel::GetChannels() const {
  // Outlives the call, because callers receive a reference.
  static const std::vector<Channel> none;
  return Channels ? *Channels : none;
}

// Faulty base64 gives shortened or empty bytes here, so the error appears only where the key is
// parsed.
std::string Tunnel::GetSshKey() const { return decodeBase64Lenient(SshKey); }
std::string Tunnel::GetKeyCert() const { return decodeBase64Lenient(KeyCert); }
std::string Tunnel::GetRootCa() const { return decodeBase64Lenient(RootCa); }

void writeJson(json::Writer& out, const Tunnel& tunnel) {
  out.beginObject()
      .field("SshKey", tunnel.SshKey)
      .field("KeyCert", tunnel.KeyCert)
      .field("RootCa", tunnel.RootCa)
      .list("Channels", tunnel.Channels)
      .endObject();
}

void readFields(json::ObjectReader& in, Tunnel& tunnel) {
  in.text("SshKey", tunnel.SshKey);
  in.text("KeyCert", tunnel.KeyCert);
  in.text("RootCa", tunnel.RootCa);
  in.list("Channels", tunnel.Channels);
}

}  // namespace components
