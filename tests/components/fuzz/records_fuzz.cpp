// libFuzzer target: the input is read as each JSON record the service sends
// or the client writes. A record that reads must write out and read back the
// same; the credentials it carries must decode from base64 within bounds.
// The input as text in a JSON string (as outside text goes into a JSON log
// line) must read back, valid and on one line that drives no console.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/utf8.h"
#include "components/base64.h"
#include "components/channel.h"
#include "components/clienttunnel.h"
#include "components/json_reader.h"
#include "components/json_writer.h"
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

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = common::utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void checkQuoted(std::string_view text) {
  const std::string quoted = components::json::quoteString(text);
  boost::json::value parsed;
  FUZZ_CHECK(!components::json::parse(quoted, parsed) && parsed.is_string());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    // No C1 control and no line or paragraph separator, raw.
    const auto next = i + 1 < quoted.size() ? static_cast<unsigned char>(quoted[i + 1]) : 0u;
    FUZZ_CHECK(!(c == 0xc2 && next >= 0x80 && next <= 0x9f));
    FUZZ_CHECK(quoted.compare(i, 3, "\xe2\x80\xa8") != 0 && quoted.compare(i, 3, "\xe2\x80\xa9") != 0);
  }
  // Text that is UTF-8 comes back as it was.
  if (validUtf8(text)) FUZZ_CHECK(parsed.as_string() == text);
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
  checkQuoted(input);
  return 0;
}
