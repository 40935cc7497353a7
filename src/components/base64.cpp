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

constexpr std::size_t kNoFault = std::string_view::npos;

common::Error illegalAt(std::size_t at) { return "illegal base64 data at input byte " + std::to_string(at); }

// Appends the bytes of text's groups of four to bytes, up to the first
// fault, and gives that fault's offset (kNoFault when there is none). A
// padded group ("xy==", "xyz=") ends the text: anything after it is a fault
// at its first "="; a short last group is a fault at the end of the text.
std::size_t decodeGroups(std::string_view text, std::string& bytes) {
  bytes.reserve(bytes.size() + text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    if (text.size() - at < 4) return text.size();
    const std::string_view group = text.substr(at, 4);
    std::size_t padding = 0;
    if (group[3] == '=') padding = group[2] == '=' ? 2 : 1;
    unsigned value = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const int s = sextet(group[k]);
      if (s < 0) return at + k;
      value |= static_cast<unsigned>(s) << (18 - 6 * k);
    }
    bytes += static_cast<char>((value >> 16) & 0xFF);
    if (padding < 2) bytes += static_cast<char>((value >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(value & 0xFF);
    if (padding > 0 && at + 4 < text.size()) return at + 4 - padding;
  }
  return kNoFault;
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// The offset in the text as given of the offset'th character that is not a
// line break; the text's end for a character the completion added.
std::size_t offsetWithLineBreaks(std::string_view text, std::size_t offset) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isLineBreak(text[i])) continue;
    if (offset == 0) return i;
    --offset;
  }
  return text.size();
}

}  // namespace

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

std::pair<std::string, common::Error> decodeBase64Strict(std::string_view text) {
  std::string bytes;
  if (const std::size_t fault = decodeGroups(text, bytes); fault != kNoFault) return {"", illegalAt(fault)};
  return {bytes, common::NoError};
}

std::pair<std::string, common::Error> decodeBase64Lenient(std::string_view text) {
  std::string clean;
  clean.reserve(text.size() + 3);
  std::copy_if(text.begin(), text.end(), std::back_inserter(clean), [](char c) { return !isLineBreak(c); });
  while (clean.size() % 4 != 0) clean += '=';
  std::string bytes;
  if (const std::size_t fault = decodeGroups(clean, bytes); fault != kNoFault) {
    return {bytes, illegalAt(offsetWithLineBreaks(text, fault))};
  }
  return {bytes, common::NoError};
}

}  // namespace components
