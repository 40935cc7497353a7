#pragma once

// The round trip every JSON record must survive: what the reader accepts,
// the writer writes as text that reads back as the same record and writes
// again as the same text.

#include <string>
#include <string_view>

#include "components/json_reader.h"
#include "components/json_writer.h"
#include "support/fuzz_check.h"

namespace fuzzsupport {

template <class T>
std::string writtenJson(const T& record) {
  components::json::Writer out;
  writeJson(out, record);
  return std::move(out).str();
}

// Reads text as a T and checks the round trip; false when text is not a T.
template <class T, class Equal>
bool checkJsonRoundTrip(std::string_view text, Equal equal) {
  T first{};
  if (components::json::decode(text, first)) return false;
  const std::string written = writtenJson(first);
  T second{};
  FUZZ_CHECK(!components::json::decode(written, second));
  FUZZ_CHECK(equal(first, second));
  FUZZ_CHECK(writtenJson(second) == written);
  return true;
}

template <class T>
bool checkJsonRoundTrip(std::string_view text) {
  return checkJsonRoundTrip<T>(text, [](const T& a, const T& b) { return a == b; });
}

}  // namespace fuzzsupport
