// libFuzzer target: Proxy-Authenticate fields as a proxy sends them, one a
// line, and the Basic scheme's answer to them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxydialer/authentication.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (std::size_t end; (end = input.find('\n')) != std::string_view::npos; input.remove_prefix(end + 1)) {
    fields.emplace_back(input.substr(0, end));
  }
  fields.emplace_back(input);
  auto challenges = proxydialer::parseChallenges(fields);
  for (const auto& challenge : challenges) {
    FUZZ_CHECK(!challenge.scheme.empty());
    FUZZ_CHECK(challenge.scheme.find_first_of(" \t,=\"") == std::string::npos);
  }
  // Basic is answered exactly when some challenge offers it, and only once.
  proxydialer::BasicAuthenticator basic({"user", "pw"}, /*answerChallenge=*/true);
  bool answered = basic.answer(challenges).has_value();
  FUZZ_CHECK(answered == proxydialer::offers(challenges, "Basic"));
  FUZZ_CHECK(!basic.answer(challenges).has_value());
  return 0;
}
