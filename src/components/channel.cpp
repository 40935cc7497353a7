/*
 * Writes and reads a channel as one JSON object; both functions must name the same keys.
 */
#include "components/channel.h"

#include "components/json_reader.h"
#include "components/json_writer.h"

namespace components {

void writeJson(json::Writer& out, const Channel& channel) {
  out.beginObject()
      .field("TargetAddress", channel.TargetAddress)
      .field("ListenPort", channel.ListenPort)
      .field("RemoteTunnelPort", channel.RemoteTunnelPort)
      .endObject();
}

// The ports are text here too: "8080" in quotes is read, a bare 8080 is a type error.
void readFields(json::ObjectReader& in, Channel& channel) {
  in.text("TargetAddress", channel.TargetAddress);
  in.text("ListenPort", channel.ListenPort);
  in.text("RemoteTunnelPort", channel.RemoteTunnelPort);
}

}  // namespace components
