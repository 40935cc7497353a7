// libFuzzer target: the input's first line is read as a request's method and
// target, the second as a listen address, the whole as a label value.
// Answers are one of the three kinds; an accepted address reads back the
// same when written out; an escaped label value cannot end its quotes or
// its line, is UTF-8 without control characters, and unescapes to the input
// when the input was such text already.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "status/listen_address.h"
#include "status/prometheus_text.h"
#include "status/routes.h"
#include "support/fuzz_check.h"

namespace {

std::string_view line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view first = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return first;
}

void checkAnswer(std::string_view requestLine) {
  static const status::Routes routes = {{"/ready", [] { return status::Reply{200, "text/plain", "ready\n"}; }}};
  const std::size_t blank = requestLine.find(' ');
  const std::string_view method = requestLine.substr(0, blank);
  const std::string_view target = blank == std::string_view::npos ? std::string_view() : requestLine.substr(blank + 1);
  const status::Reply reply = status::answer(routes, method, target);
  if (method != "GET") {
    FUZZ_CHECK(reply.Status == 405);
  } else {
    FUZZ_CHECK(reply.Status == (target.substr(0, target.find('?')) == "/ready" ? 200u : 404u));
  }
}

void checkAddress(std::string_view text) {
  auto [address, error] = status::parseListenAddress(text);
  if (error) return;
  FUZZ_CHECK(address.Port != 0 && !address.Host.empty());
  const bool v6 = address.Host.find(':') != std::string::npos;
  const std::string written = (v6 ? "[" + address.Host + "]" : address.Host) + ":" + std::to_string(address.Port);
  auto [again, againError] = status::parseListenAddress(written);
  FUZZ_CHECK(!againError && again.Host == address.Host && again.Port == address.Port);
}

// UTF-8 with no control character but, where allowed, the line feed.
bool plainText(std::string_view text, bool lineFeeds) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = common::utf8SequenceLength(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7F) && !(lineFeeds && c == '\n'))) return false;
    i += length;
  }
  return true;
}

void checkLabel(std::string_view value) {
  const std::string escaped = status::escapeLabelValue(value);
  FUZZ_CHECK(plainText(escaped, false));
  std::string unescaped;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '"') FUZZ_CHECK(false);  // every quote comes escaped, consumed below
    if (escaped[i] != '\\') {
      unescaped += escaped[i];
      continue;
    }
    FUZZ_CHECK(i + 1 < escaped.size());
    const char next = escaped[++i];
    FUZZ_CHECK(next == '\\' || next == '"' || next == 'n');
    unescaped += next == 'n' ? '\n' : next;
  }
  if (plainText(value, true)) FUZZ_CHECK(unescaped == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  checkAnswer(line(rest));
  checkAddress(line(rest));
  checkLabel(input);
  return 0;
}
