/*
 * Makes outside text fit for one log line and strips user information from URLs. escapeControls
 * hands the work to appendEscaped, which walks the bytes once and only appends, so text already in
 * the caller's string stays. withoutCredentials works alone and escapes nothing: its result still
 * has to pass through the escaping before it is logged.
 */
#include "kelvologging/outside_text.h"

namespace kelvologging {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Past the end this is 0, which matches neither sequence below, so a lead byte cut off at the
    // end is copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // A C1 control in UTF-8: terminals may act on it.
      out += "\\u00";
      out += digits[next >> 4];
      out += digits[next & 0xf];
      ++i;
    } else if (byte == 0xE2 && next == 0x80 && i + 2 < text.size() && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // The line and paragraph separators end a line for many readers.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xf];
    }
  }
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string withoutCredentials(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto authorityStart = scheme + 3;
  auto authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  // A password may hold "@": the user information ends at the last one.
  auto at = url.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authorityStart)) + std::string(url.substr(authorityStart + at + 1));
}

}  // namespace kelvologging
