// The connector's JSON form and the hand-off text built on it: pure code,
// kept apart from the connector's network and logging so that hand-off texts
// can be read (and fuzzed) without them.

#include "components/base64.h"
#include "components/json_reader.h"
#include "components/json_writer.h"
#include "serviceconnector/serviceconnector.h"

namespace serviceconnector {

void writeJson(components::json::Writer& out, const ServiceConnector& connector) {
  out.beginObject()
      .field("OfflineToken", connector.OfflineToken)
      .field("CloudURL", connector.CloudURL)
      .field("ServiceURL", connector.ServiceURL)
      .record("ClientTunnel", connector.ClientTunnel.get())
      .record("ProxySettings", connector.ProxySettings.get())
      .endObject();
}

// Names and types must stay in step with writeJson above: the background process rebuilds its
// connector from exactly these five fields.
void readFields(components::json::ObjectReader& in, ServiceConnector& connector) {
  in.text("OfflineToken", connector.OfflineToken);
  in.text("CloudURL", connector.CloudURL);
  in.text("ServiceURL", connector.ServiceURL);
  in.record("ClientTunnel", connector.ClientTunnel);
  in.record("ProxySettings", connector.ProxySettings);
}

common::Error parseHandOff(std::string_view text, ServiceConnector& out) {
  auto [json, base64Error] = components::decodeBase64Strict(text);
  if (base64Error) return base64Error;
  return components::json::decode(json, out);
}

}  // namespace serviceconnector
