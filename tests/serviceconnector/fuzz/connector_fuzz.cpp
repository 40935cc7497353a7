// libFuzzer target: the input is read as a refused start's body and as a
// hand-off text (parseHandOff, what Deserialize reads before it reports a
// bad text). A connector that reads must survive the
// hand-off round trip unchanged; the input is also read as the JSON inside a
// hand-off directly, so the fuzzer need not find base64 first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "components/base64.h"
#include "serviceconnector/serviceconnector.h"
#include "serviceconnector/serviceerror.h"
#include "support/fuzz_check.h"
#include "support/json_round_trip.h"

namespace {

using serviceconnector::ServiceConnector;

template <class T>
bool samePointee(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

bool sameConnector(const ServiceConnector& a, const ServiceConnector& b) {
  return a.OfflineToken == b.OfflineToken && a.CloudURL == b.CloudURL && a.ServiceURL == b.ServiceURL &&
         samePointee(a.ClientTunnel, b.ClientTunnel) && samePointee(a.ProxySettings, b.ProxySettings);
}

void checkHandOff(std::string_view text) {
  ServiceConnector first;
  if (serviceconnector::parseHandOff(text, first)) return;
  const std::string handOff = components::encodeBase64(fuzzsupport::writtenJson(first));
  ServiceConnector second;
  FUZZ_CHECK(!serviceconnector::parseHandOff(handOff, second));
  FUZZ_CHECK(sameConnector(first, second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto [refusal, refusalError] = serviceconnector::ServiceErrorFromJson(input);
  FUZZ_CHECK(refusal.has_value() != refusalError.has_value());

  checkHandOff(input);
  fuzzsupport::checkJsonRoundTrip<ServiceConnector>(input, sameConnector);

  auto [decoded, decodeError] = components::decodeBase64Strict(input);
  if (!decodeError) FUZZ_CHECK(decoded.size() <= input.size() / 4 * 3);
  auto [bytes, base64Error] = components::decodeBase64Strict(components::encodeBase64(input));
  FUZZ_CHECK(!base64Error && bytes == input);
  return 0;
}
