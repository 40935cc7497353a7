/*
 * Writes and reads one tunnel state as a JSON object; a missing or null "connected" leaves the
 * flag as it was.
 */
#include "components/sTunnel.h"

#include "components/json_reader.h"
#include "components/json_writer.h"

namespace components {

void writeJson(json::Writer& out, const STunnel& tunnel) {
  out.beginObject().field("address", tunnel.Address).field("connected", tunnel.Connected).endObject();
}

void readFields(json::ObjectReader& in, STunnel& tunnel) {
  in.text("address", tunnel.Address);
  in.flag("connected", tunnel.Connected);
}

}  // namespace components
