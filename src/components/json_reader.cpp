/*
 * Parses JSON text and hands out the members of an object by key and expected type. The typed
 * reads all go through at(), which gives null once an error is stored, so the first failure
 * silences the reads after it. A reader keeps a reference to the parsed object and returns
 * pointers into it, so the parsed value must outlive the reader.
 */
#include "components/json_reader.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>

namespace components::json {

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise run past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view kindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

}  // namespace

common::Error parse(std::string_view text, boost::json::value& out) {
  boost::system::error_code ec;
  // This overload reports bad syntax through ec instead of throwing.
  out = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return "json: invalid JSON text: " + ec.message();
  return common::NoError;
}

const boost::json::value* find(const boost::json::object& object, std::string_view key) {
  const boost::json::value* found = object.if_contains(boost::json::string_view(key.data(), key.size()));
  // The exact key wins even if another spelling comes earlier: {"listenport":"1","ListenPort":"2"}
  // gives "2" for "ListenPort".
  if (found == nullptr) {
    for (const auto& member : object) {
      if (equalIgnoringCase(std::string_view(member.key().data(), member.key().size()), key)) {
        found = &member.value();
        break;
      }
    }
  }
  // An exact key that holds null ends the search, so another spelling with a value is not tried.
  return found == nullptr || found->is_null() ? nullptr : found;
}

ObjectReader::ObjectReader(const boost::json::object& object, std::string path)
    : object_(object), path_(std::move(path)) {}

const boost::json::value* ObjectReader::at(std::string_view key) const {
  return error_ ? nullptr : find(object_, key);
}

std::string ObjectReader::pathOf(std::string_view key) const {
  // With path_ "Tunnels[0]", the key "SshKey" gives "Tunnels[0].SshKey"; at the top level it stays
  // "SshKey".
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void ObjectReader::fail(const std::string& path, const boost::json::value& found,
                        std::string_view wanted) {
  setError("json: wrong type for \"" + path + "\": " + std::string(kindName(found)) + " where " +
           std::string(wanted) + " is wanted");
}

void ObjectReader::text(std::string_view key, std::string& out) {
  const boost::json::value* value = at(key);
  if (value == nullptr) return;
  if (!value->is_string()) return fail(pathOf(key), *value, "a string");
  out.assign(value->get_string().data(), value->get_string().size());
}

void ObjectReader::flag(std::string_view key, bool& out) {
  const boost::json::value* value = at(key);
  if (value == nullptr) return;
  if (!value->is_bool()) return fail(pathOf(key), *value, "a boolean");
  out = value->get_bool();
}

void ObjectReader::integer(std::string_view key, std::int64_t& out) {
  const boost::json::value* value = at(key);
  if (value == nullptr) return;
  // A number above INT64_MAX or with a fraction part, even 1.0, is refused rather than wrapped or
  // rounded, and out keeps its value.
  if (value->is_int64()) {
    out = value->get_int64();
  } else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(value->get_uint64());
  } else {
    fail(pathOf(key), *value, "an integer");
  }
}

// Null means absent, wrong type or an earlier error; callers stop in each case, and error_ tells a
// failure from an absent key.
const boost::json::object* ObjectReader::objectAt(std::string_view key) {
  const boost::json::value* value = at(key);
  if (value == nullptr) return nullptr;
  if (!value->is_object()) {
    fail(pathOf(key), *value, "an object");
    return nullptr;
  }
  return &value->get_object();
}

const boost::json::array* ObjectReader::arrayAt(std::string_view key) {
  const boost::json::value* value = at(key);
  if (value == nullptr) return nullptr;
  if (!value->is_array()) {
    fail(pathOf(key), *value, "an array");
    return nullptr;
  }
  return &value->get_array();
}

}  // namespace components::json
