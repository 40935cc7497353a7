/*
 * Merges tunnel states by address and converts the report to and from JSON; a list read from JSON
 * is taken as it stands, repeated addresses included.
 */
#include "components/sessionStatus.h"

#include "components/json_reader.h"
#include "components/json_writer.h"

namespace components {

std::pair<std::string, common::Error> SessionStatus::ToJSON() const {
  json::Writer out;
  writeJson(out, *this);
  return {std::move(out).str(), common::NoError};
}

void SessionStatus::AddSTunnel(const STunnel& tunnel) {
  // The first registration turns the list from JSON null into an array.
  if (!STunnels) STunnels.emplace();
  for (STunnel& entry : *STunnels) {
    if (entry.Address == tunnel.Address) {
      // Updated in place, so the entry keeps its position.
      entry.Connected = tunnel.Connected;
      return;
    }
  }
  STunnels->push_back(tunnel);
}

void writeJson(json::Writer& out, const SessionStatus& status) {
  out.beginObject().field("tunnelId", status.TunnelId).list("stunnels", status.STunnels).endObject();
}

void readFields(json::ObjectReader& in, SessionStatus& status) {
  in.text("tunnelId", status.TunnelId);
  in.list("stunnels", status.STunnels);
}

}  // namespace components
