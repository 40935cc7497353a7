#include "client/settings_sources.h"

#include <CLI/App.hpp>

#include <iostream>
#include <optional>
#include <set>

#include "client/environmentsecrets.h"
#include "client/settings.h"
#include "client/settings_file.h"
#include "client/settings_file_access.h"
#include "kelvologging/logger.h"
#include "kelvologging/outside_text.h"

namespace client {

namespace {

[[noreturn]] void refuse(const std::string& problem) {
  std::cerr << app->get_name() << ": error: " << problem << std::endl;
  kelvologging::Logger::exitNow(1);
}

bool isBoolean(const Flag& flag) { return std::holds_alternative<bool*>(flag.setting); }

std::optional<bool> booleanOf(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

// The file's key for the flag, when the file may set it: not the hidden
// flags, and not the name of the file itself.
const Flag* settableInFile(std::string_view key) {
  for (const Flag& flag : startFlags()) {
    if (key == flag.name) return flag.hidden || key == "config" ? nullptr : &flag;
  }
  return nullptr;
}

std::optional<SettingType> typeOf(std::string_view key) {
  const Flag* flag = settableInFile(key);
  if (flag == nullptr) return std::nullopt;
  if (isBoolean(*flag)) return SettingType::Boolean;
  return std::string_view(flag->placeholder) == "<port>" ? SettingType::Port : SettingType::Text;
}

void takeFromEnvironment(const Flag& flag) {
  const std::optional<std::string> value = flagFromEnvironment(flag.name);
  if (!value) return;
  if (!isBoolean(flag)) {
    *std::get<std::string*>(flag.setting) = *value;
    return;
  }
  const std::optional<bool> on = booleanOf(*value);
  if (!on) {
    refuse(variableOf(flag.name) + ": '" + kelvologging::escapeControls(*value) + "' is not true, false, 1 or 0");
  }
  *std::get<bool*>(flag.setting) = *on;
}

void takeFromFile(const std::string& path, const std::set<std::string_view>& taken) {
  const std::string shown = kelvologging::escapeControls(path);
  const SettingsFileContent content = readSettingsFile(path);
  if (!content.problem.empty()) refuse("settings file " + shown + ": " + content.problem);
  const SettingsText settings = readSettingsText(content.text, typeOf);
  if (!settings.problem.empty()) refuse("settings file " + shown + ": " + settings.problem);
  for (const SettingEntry& entry : settings.entries) {
    // As ssh refuses a key file others may read.
    if (isSecretFlag(entry.key) && content.othersMayRead) {
      refuse("settings file " + shown + " holds " + entry.key + " but users other than its owner may read it" +
             (content.access.empty() ? "" : " (" + content.access + ")") + "; let its owner alone read it");
    }
  }
  for (const SettingEntry& entry : settings.entries) {
    if (taken.contains(entry.key)) continue;
    const Flag& flag = *settableInFile(entry.key);
    if (isBoolean(flag)) {
      *std::get<bool*>(flag.setting) = std::get<bool>(entry.value);
    } else {
      *std::get<std::string*>(flag.setting) = std::get<std::string>(entry.value);
    }
  }
}

}  // namespace

void takeSettingsFromElsewhere(const std::function<bool(const Flag&)>& given) {
  std::set<std::string_view> taken;
  for (const Flag& flag : startFlags()) {
    if (flag.hidden) continue;
    if (given(flag)) {
      taken.insert(flag.name);
    } else if (flagFromEnvironment(flag.name)) {
      takeFromEnvironment(flag);
      taken.insert(flag.name);
    }
  }
  if (!configPath.empty()) takeFromFile(configPath, taken);
}

}  // namespace client
