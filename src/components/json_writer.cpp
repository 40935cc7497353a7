#include "components/json_writer.h"

#include <charconv>

#include "common/utf8.h"

namespace components::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  // Runs from the highest of four hex digits to the lowest, so "<" (0x3C) yields 003c.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          // DEL too: valid JSON raw, but a console would act on it.
          if (c < 0x20 || c == 0x7f) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = common::utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (length == 2 && text[i] == '\xc2' && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls: terminals act on them (CSI, NEL), as on C0 ones.
      appendUnicodeEscape(out, static_cast<unsigned char>(text[i + 1]));
      i += length;
    } else if (text.substr(i, length) == "\u2028" || text.substr(i, length) == "\u2029") {
      // Line and paragraph separators end a line in JavaScript.
      appendUnicodeEscape(out, text[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

std::string quoteString(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

void Writer::beforeValue() {
  // The key has already placed the comma for this member, so its value adds none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMember_.empty()) {
    // In [1,2] the first value finds false and sets it; the second finds true and writes the
    // comma.
    if (hasMember_.back()) out_ += ',';
    hasMember_.back() = true;
  }
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue(), which has to update the enclosing container and not the new one.
  hasMember_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  hasMember_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  hasMember_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  hasMember_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
  return *this;
}

Writer& Writer::boolean(bool flag) {
  beforeValue();
  out_ += flag ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t number) {
  beforeValue();
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
  // room.
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace components::json
