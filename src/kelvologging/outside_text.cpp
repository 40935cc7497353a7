#include "kelvologging/outside_text.h"

namespace kelvologging {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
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
