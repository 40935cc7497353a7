#include "client/settings_file.h"

#include <algorithm>
#include <cstdint>

#include "kelvologging/outside_text.h"

// Header-only, in this one translation unit; without exceptions, so a
// parse error is a value like every other refusal here.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace client {

namespace {

std::string at(const toml::source_region& where) { return "line " + std::to_string(where.begin.line) + ": "; }

// The parser's reason without the characters it quotes from the text,
// which may be part of a secret ("expected decimal digit, saw 's'").
std::string reasonOf(const toml::parse_error& error) {
  std::string_view reason = error.description();
  for (std::string_view quoting : {", saw ", "saw '", " '\\"}) {
    reason = reason.substr(0, reason.find(quoting));
  }
  return kelvologging::escapeControls(reason);
}

std::string quoted(std::string_view key) { return "'" + kelvologging::escapeControls(key) + "'"; }

// The value for a key of the given type, or the problem with it.
std::variant<std::string, bool, std::string> valueOf(const toml::node& node, SettingType type) {
  using Result = std::variant<std::string, bool, std::string>;
  if (type == SettingType::Boolean) {
    if (const auto flag = node.value_exact<bool>()) return Result(std::in_place_index<1>, *flag);
    if (const auto number = node.value_exact<std::int64_t>(); number && (*number == 0 || *number == 1)) {
      return Result(std::in_place_index<1>, *number == 1);
    }
    return Result(std::in_place_index<2>, "must be true or false (or 1 or 0)");
  }
  if (const auto text = node.value_exact<std::string>()) return Result(std::in_place_index<0>, *text);
  if (type == SettingType::Port) {
    if (const auto number = node.value_exact<std::int64_t>()) {
      return Result(std::in_place_index<0>, std::to_string(*number));
    }
    return Result(std::in_place_index<2>, "must be a port number or a string");
  }
  return Result(std::in_place_index<2>, "must be a string");
}

}  // namespace

SettingsText readSettingsText(std::string_view text,
                              const std::function<std::optional<SettingType>(std::string_view key)>& typeOf) {
  if (text.size() > maxSettingsFileSize) return {{}, "larger than a settings file can be"};
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    const toml::source_position& where = error.source().begin;
    return {{}, "line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": " +
                    reasonOf(error)};
  }
  // Checked in the order of the file, so the line named is the first wrong one.
  std::vector<std::pair<const toml::key*, const toml::node*>> keys;
  for (const auto& [key, node] : parsed.table()) keys.emplace_back(&key, &node);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin.line < b.first->source().begin.line;
  });
  SettingsText result;
  for (const auto& [key, node] : keys) {
    const std::optional<SettingType> type = typeOf(key->str());
    if (!type) return {{}, at(key->source()) + "unknown key " + quoted(key->str())};
    auto value = valueOf(*node, *type);
    if (value.index() == 2) return {{}, at(key->source()) + quoted(key->str()) + " " + std::get<2>(value)};
    if (value.index() == 0) {
      result.entries.push_back({std::string(key->str()), std::move(std::get<0>(value))});
    } else {
      result.entries.push_back({std::string(key->str()), std::get<1>(value)});
    }
  }
  return result;
}

}  // namespace client
