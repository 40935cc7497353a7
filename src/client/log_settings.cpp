#include "client/log_settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/settings.h"
#include "kelvologging/kelvologging.h"
#include "kelvologging/outside_text.h"

namespace client {

namespace {

template <class Value, std::size_t N>
std::optional<Value> named(const std::pair<std::string_view, Value> (&names)[N], std::string_view name) {
  for (const auto& [candidate, value] : names) {
    if (candidate == name) return value;
  }
  return std::nullopt;
}

// Empty: the flag was not given.
constexpr std::pair<std::string_view, kelvologging::LogFormat> kFormats[] = {
    {"", kelvologging::LogFormat::Text}, {"text", kelvologging::LogFormat::Text}, {"json", kelvologging::LogFormat::Json}};
// info takes notice records along, as the program's own threshold does.
constexpr std::pair<std::string_view, int> kLevels[] = {
    {"error", 1}, {"warning", 2}, {"info", 4}, {"debug", 5}};

}  // namespace

void setUpLogging() {
  auto& logger = kelvologging::GetLogger();
  const auto format = named(kFormats, logFormat);
  const auto level = logLevel.empty() ? std::nullopt : named(kLevels, logLevel);
  if (format) logger.SetFormat(*format);
  if (level) kelvologging::FixLogLevel(*level);
  // First, so that a refusal below reaches the log file too.
  kelvologging::InitLogger(logPath);
  _log = &logger;
  if (!format) {
    _log->Fatal("Invalid log format: " + kelvologging::escapeControls(logFormat) + " (text or json)");
  }
  if (!logLevel.empty() && !level) {
    _log->Fatal("Invalid log level: " + kelvologging::escapeControls(logLevel) + " (error, warning, info or debug)");
  }
}

}  // namespace client
