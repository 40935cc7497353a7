/*
 * Converts between bytes and base64 text through one alphabet, from which the decoding table is
 * built at compile time. Decoding first drops line breaks and fills up the last group, then turns
 * four characters at a time into up to three bytes; encoding takes the reverse path.
 */
#include "components/base64.h"

#include <algorithm>
#include <array>

namespace components {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1, "=" included, so a misplaced "=" fails like a bad
// character.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  for (int& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr std::array<int, 256> kDecode = makeDecodeTable();

int sextet(char c) { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

std::string decodeBase64Lenient(std::string_view text) {
  std::string clean;
  clean.reserve(text.size() + 3);
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  while (clean.size() % 4 != 0) clean += '=';

  std::string bytes;
  bytes.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const std::string_view group(clean.data() + i, 4);
    // Padding: "xy==" or "xyz="; text after a padded group is a fault.
    std::size_t padding = 0;
    // A "=" in third place counts only if the fourth is one too: "xy=z" has padding 0 and fails at
    // its third character.
    if (group[3] == '=') padding = group[2] == '=' ? 2 : 1;

    unsigned value = 0;
    bool valid = true;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const int s = sextet(group[k]);
      if (s < 0) {
        valid = false;
        break;
      }
      // "TWFu" gives 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
      value |= static_cast<unsigned>(s) << (18 - 6 * k);
    }
    if (!valid) break;
    bytes += static_cast<char>((value >> 16) & 0xFF);
    if (padding < 2) bytes += static_cast<char>((value >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(value & 0xFF);
    if (padding > 0) break;
  }
  return bytes;
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned value = 0;
    for (std::size_t k = 0; k < n; ++k) {
      value |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + k])) << (16 - 8 * k);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes need n + 1 characters: "M" alone becomes "TQ==".
      text += k <= n ? kAlphabet[(value >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return text;
}

}  // namespace components
