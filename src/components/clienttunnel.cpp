/*
 * Encodes and decodes the top-level configuration; the nested tunnels go through their own
 * writeJson and readFields, which the list calls find by type.
 */
#include "components/clienttunnel.h"

#include "components/json_reader.h"
#include "components/json_writer.h"

namespace components {

const std::vector<Tunnel>& ClientTunnel::GetTunnels() const {
  // Static, so the returned reference stays valid when the list was never created.
  static const std::vector<Tunnel> none;
  return Tunnels ? *Tunnels : none;
}

std::pair<std::string, common::Error> ClientTunnel::ToJsonString() const {
  json::Writer out;
  writeJson(out, *this);
  return {std::move(out).str(), common::NoError};
}

std::pair<std::optional<ClientTunnel>, common::Error> FromJson(std::string_view text) {
  ClientTunnel tunnel;
  // A failed decode may have filled some fields already, so the partial record is dropped.
  if (common::Error error = json::decode(text, tunnel)) return {std::nullopt, error};
  return {std::move(tunnel), common::NoError};
}

void writeJson(json::Writer& out, const ClientTunnel& tunnel) {
  out.beginObject().field("TunnelId", tunnel.TunnelId).list("Tunnels", tunnel.Tunnels).endObject();
}

void readFields(json::ObjectReader& in, ClientTunnel& tunnel) {
  in.text("TunnelId", tunnel.TunnelId);
  in.list("Tunnels", tunnel.Tunnels);
}

}  // namespace components
