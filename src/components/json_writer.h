#pragma once

// A compact JSON writer for the records that travel between the client and
// the service: keys in the order they are written, no blanks, and "<", ">"
// and "&" escaped so the text is safe to embed in HTML.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace components::json {

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The key of the next value inside an object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& boolean(bool flag);
  Writer& integer(std::int64_t number);
  Writer& null();

  // key + value in one call.
  Writer& field(std::string_view name, std::string_view text) { return key(name).string(text); }
  Writer& field(std::string_view name, const char* text) { return key(name).string(text); }
  Writer& field(std::string_view name, bool flag) { return key(name).boolean(flag); }

  // A record written by its writeJson(Writer&, const T&); a null pointer is null.
  template <class T>
  Writer& record(std::string_view name, const T* value) {
    key(name);
    if (value == nullptr) return null();
    writeJson(*this, *value);
    return *this;
  }

  // A list never created is null; a created one, empty or not, is an array.
  template <class T>
  Writer& list(std::string_view name, const std::optional<std::vector<T>>& values) {
    key(name);
    if (!values) return null();
    beginArray();
    for (const T& value : *values) writeJson(*this, value);
    return endArray();
  }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  // One entry per open object or array: whether it already holds a member.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

// text as a quoted JSON string with the escapes the writer uses. Invalid
// UTF-8 becomes U+FFFD so the output is always valid JSON; control
// characters (C0, DEL, C1) and the line separators are escaped, so the text
// is one line that drives no console.
void appendQuoted(std::string& out, std::string_view text);
std::string quoteString(std::string_view text);

}  // namespace components::json
