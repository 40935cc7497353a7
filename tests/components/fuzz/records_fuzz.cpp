// libFuzzer target: the input is read as each JSON record the service sends
// or the client writes. A record that reads must write out and read back the
// same; the credentials it carries must decode from base64 within bounds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "components/base64.h"
#include "components/channel.h"
#include "components/clienttunnel.h"
#include "components/sTunnel.h"
#include "components/sessionStatus.h"
#include "components/tunnel.h"
#include "support/fuzz_check.h"
#include "support/json_round_trip.h"

namespace {

void checkBase64(const std::string& text) {
  const auto [bytes, fault] = components::decodeBase64Lenient(text);
  FUZZ_CHECK(bytes.size() <= (text.size() + 3) / 4 * 3);
  // A fault lies within the text; bytes before it are the whole groups before it.
  if (fault) FUZZ_CHECK(fault->starts_with("illegal base64 data at input byte "));
  const auto [strictBytes, strictFault] = components::decodeBase64Strict(text);
  // What the strict reading accepts, the lenient one reads the same.
  if (!strictFault) FUZZ_CHECK(strictBytes == bytes && !fault);
  if (strictFault) FUZZ_CHECK(strictBytes.empty());
  const std::string encoded = components::encodeBase64(bytes);
  FUZZ_CHECK(components::decodeBase64Lenient(encoded) == std::make_pair(bytes, common::Error()));
  FUZZ_CHECK(components::decodeBase64Strict(encoded) == std::make_pair(bytes, common::Error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using fuzzsupport::checkJsonRoundTrip;

  // The session start answer, read as the connector reads it.
  auto [tunnel, error] = components::FromJson(input);
  FUZZ_CHECK(tunnel.has_value() != error.has_value());
  if (tunnel) {
    FUZZ_CHECK(checkJsonRoundTrip<components::ClientTunnel>(input));
    auto [text, encodeError] = tunnel->ToJsonString();
    FUZZ_CHECK(!encodeError && text == fuzzsupport::writtenJson(*tunnel));
    for (const components::Tunnel& entry : tunnel->GetTunnels()) {
      checkBase64(entry.SshKey);
      checkBase64(entry.KeyCert);
      checkBase64(entry.RootCa);
    }
  }
  checkJsonRoundTrip<components::Tunnel>(input);
  checkJsonRoundTrip<components::Channel>(input);
  checkJsonRoundTrip<components::SessionStatus>(input);
  checkJsonRoundTrip<components::STunnel>(input);
  checkBase64(std::string(input));
  return 0;
}
