#pragma once

// The text of a --config file: a TOML table whose keys are the start flags'
// long names. The text is outside input (any user's file, any editor's
// mistakes), so it is checked whole before a setting is taken from it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace client {

// What a key's value must be. A port may also be a TOML integer, as people
// write one.
enum class SettingType { Text, Port, Boolean };

struct SettingEntry {
  std::string key;
  std::variant<std::string, bool> value;
};

struct SettingsText {
  std::vector<SettingEntry> entries;
  // Empty when the text reads; else "line <n>: <what is wrong>", naming the
  // key but never its value (it may be a secret).
  std::string problem;
};

// A file larger than this is not a settings file.
inline constexpr std::size_t maxSettingsFileSize = 1024 * 1024;

// Reads the text; typeOf gives each settable key's type and none for a key
// that is not a setting.
SettingsText readSettingsText(std::string_view text,
                              const std::function<std::optional<SettingType>(std::string_view key)>& typeOf);

}  // namespace client
