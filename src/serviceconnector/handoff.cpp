// The connector's JSON form and the hand-off text built on it: pure code,
// kept apart from the connector's network and logging so that hand-off texts
// can be read (and fuzzed) without them.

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

// Packs four characters of 6 bits each into 24 bits and cuts those into three bytes, less one per
// "=". "TWE=" gives 19, 22, 4 and 0, together 0x4D6100; with one padding character the last byte
// is dropped and "Ma" remains. Empty text gives empty bytes and no error.
std::pair<std::string, common::Error> decodeBase64Strict(std::string_view text) {
  auto valueOf = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](std::size_t at) { return "illegal base64 data at input byte " + std::to_string(at); };
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    // A cut-off last group is reported at the end of the text: five valid characters fail at byte
    // 5.
    if (group + 4 > text.size()) return {"", illegal(text.size())};
    int values[4];
    // "=" may only pad the end of the last group: "xx==" or "xxx=".
    int padding = 0;
    // Elsewhere "=" goes to valueOf and is refused, so "TQ==TWFu" fails at byte 2.
    if (group + 4 == text.size() && text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i >= 4 - static_cast<std::size_t>(padding)) {
        values[i] = 0;
        continue;
      }
      if ((values[i] = valueOf(text[group + i])) < 0) return {"", illegal(group + i)};
    }
    unsigned triple = static_cast<unsigned>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    bytes += static_cast<char>(triple >> 16 & 0xff);
    if (padding < 2) bytes += static_cast<char>(triple >> 8 & 0xff);
    if (padding < 1) bytes += static_cast<char>(triple & 0xff);
  }
  return {bytes, common::NoError};
}

// A base64 error returns before out is touched; only decoded text reaches the JSON reader.
common::Error parseHandOff(std::string_view text, ServiceConnector& out) {
  auto [json, base64Error] = decodeBase64Strict(text);
  if (base64Error) return base64Error;
  return components::json::decode(json, out);
}

}  // namespace serviceconnector
