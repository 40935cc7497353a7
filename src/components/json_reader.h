#pragma once

// Reading records from JSON on top of Boost.JSON. The rules, for every
// record: a key matches a field by its exact name first and otherwise
// without regard to case; unknown keys are skipped; a missing key or a null
// leaves the field as it is (empty); a value of the wrong JSON type is an
// error that names the key. Nothing here throws.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace components::json {

// Parses text as one JSON value; a malformed text gives an error.
common::Error parse(std::string_view text, boost::json::value& out);

// The value under key: the exact key first, then the first key equal to it
// without regard to case. Null for a missing key or a JSON null.
const boost::json::value* find(const boost::json::object& object, std::string_view key);

// Reads the fields of one JSON object. The first error is kept and every
// later read does nothing, so a record's reader is a plain list of calls.
class ObjectReader {
 public:
  // path names the object in error texts ("" for the top level).
  ObjectReader(const boost::json::object& object, std::string path);

  void text(std::string_view key, std::string& out);
  void flag(std::string_view key, bool& out);
  void integer(std::string_view key, std::int64_t& out);

  // A nested record read by readFields(ObjectReader&, T&), found by ADL.
  template <class T>
  void record(std::string_view key, std::optional<T>& out) {
    const boost::json::object* object = objectAt(key);
    if (object == nullptr) return;
    T value{};
    if (readNested(*object, pathOf(key), value)) out = std::move(value);
  }
  template <class T>
  void record(std::string_view key, std::shared_ptr<T>& out) {
    const boost::json::object* object = objectAt(key);
    if (object == nullptr) return;
    auto value = std::make_shared<T>();
    if (readNested(*object, pathOf(key), *value)) out = std::move(value);
  }

  // A list of records; null or missing leaves it never created, [] makes it
  // created and empty. A null element is an empty record.
  template <class T>
  void list(std::string_view key, std::optional<std::vector<T>>& out) {
    const boost::json::array* array = arrayAt(key);
    if (array == nullptr) return;
    std::vector<T> values;
    values.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      T& value = values.emplace_back();
      const std::string path = pathOf(key) + "[" + std::to_string(i) + "]";
      const boost::json::value& element = (*array)[i];
      if (element.is_null()) continue;
      if (!element.is_object()) {
        fail(path, element, "an object");
        return;
      }
      if (!readNested(element.get_object(), path, value)) return;
    }
    out = std::move(values);
  }

  const common::Error& error() const { return error_; }
  bool ok() const { return !error_; }
  void setError(std::string text) {
    if (!error_) error_ = std::move(text);
  }

 private:
  const boost::json::value* at(std::string_view key) const;
  const boost::json::object* objectAt(std::string_view key);
  const boost::json::array* arrayAt(std::string_view key);
  std::string pathOf(std::string_view key) const;
  void fail(const std::string& path, const boost::json::value& found, std::string_view wanted);

  template <class T>
  bool readNested(const boost::json::object& object, const std::string& path, T& value) {
    ObjectReader nested(object, path);
    readFields(nested, value);
    error_ = nested.error_;
    return ok();
  }

  const boost::json::object& object_;
  std::string path_;
  common::Error error_;
};

// Decodes text as one record of type T: a JSON object (or null, which gives
// an empty record) read by readFields.
template <class T>
common::Error decode(std::string_view text, T& out) {
  boost::json::value value;
  if (common::Error error = parse(text, value)) return error;
  if (value.is_null()) return common::NoError;
  if (!value.is_object()) return "json: the text is not a JSON object";
  ObjectReader reader(value.get_object(), "");
  readFields(reader, out);
  return reader.error();
}

}  // namespace components::json
