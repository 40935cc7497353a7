// libFuzzer target: one transfer's heads and libcurl trace as a proxy and
// the local Kerberos library shape them, one a line ("H" a head line the
// proxy sent, "T" a trace text, "O" a request head that went out), and the
// refusal the user then reads. It stays one line of printable text, and a
// request head's credentials never reach it.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxydetect/authentication.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view secret = "U0VDUkVUU0VDUkVU";
  std::string_view input = all;
  proxydetect::AnswerHeads heads;
  bool sentSecret = false;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const std::string rest(line.substr(1));
    switch (line.front()) {
      case 'T': heads.takeTrace(CURLINFO_TEXT, rest); break;
      case 'O':
        heads.takeTrace(CURLINFO_HEADER_OUT, rest + "\r\nProxy-Authorization: Basic " + std::string(secret) + "\r\n\r\n");
        sentSecret = true;
        break;
      default: heads.take(rest + "\r\n"); break;
    }
  }
  FUZZ_CHECK(heads.sentProxyAuthorization() == sentSecret);
  for (bool credentialsSent : {false, true}) {
    const std::string refusal = proxydetect::proxyRefusal(heads, {"http", "proxy.example:3128", "", "", credentialsSent});
    for (char c : refusal) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    FUZZ_CHECK(refusal.find(secret) == std::string::npos || all.find(secret) != std::string_view::npos);
  }
  for (char c : heads.negotiateFailure()) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
