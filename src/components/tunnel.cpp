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

// A fault in a credential is left to the consumer of its bytes (the SSH
// login, the keystore reader, the CA bundle), which fails on the bytes before
// the fault with the message a user knows.
std::string Tunnel::GetSshKey() const { return decodeBase64Lenient(SshKey).first; }
std::string Tunnel::GetKeyCert() const { return decodeBase64Lenient(KeyCert).first; }
std::string Tunnel::GetRootCa() const { return decodeBase64Lenient(RootCa).first; }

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
