// PAC scripts run by pacparser and its JavaScript engine.

#include <pacparser.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "proxydetect/detection.h"

namespace proxydetect {

namespace {

// pacparser reports through a printf-style hook; its fatal messages are kept
// for our own error line.
std::string pacMessages;

__attribute__((format(printf, 1, 0))) int keepPacMessage(const char* format, va_list arguments) {
  char text[1024];
  int written = std::vsnprintf(text, sizeof text, format, arguments);
  std::string_view message(text);
  if (!message.starts_with("DEBUG:") && !message.starts_with("WARNING:")) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    if (!pacMessages.empty() && !message.empty()) pacMessages += "; ";
    pacMessages += message;
  }
  return written;
}

}  // namespace

PacEvaluation evaluatePac(const std::string& script, const std::string& url, const std::string& host) {
  // pacparser keeps one global engine: one evaluation at a time.
  static std::mutex engineLock;
  std::lock_guard guard(engineLock);

  PacEvaluation evaluation;
  pacMessages.clear();
  pacparser_set_error_printer(keepPacMessage);
  if (!pacparser_init()) {
    evaluation.loadError = pacMessages.empty() ? "cannot start the PAC engine" : pacMessages;
    return evaluation;
  }
  if (!pacparser_parse_pac_string(script.c_str())) {
    evaluation.loadError = pacMessages.empty() ? "the script does not parse" : pacMessages;
    pacparser_cleanup();
    return evaluation;
  }
  pacMessages.clear();
  const char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
  if (answer == nullptr) {
    evaluation.callError = pacMessages.empty() ? "FindProxyForURL failed" : pacMessages;
  } else {
    evaluation.answer = answer;
  }
  pacparser_cleanup();
  return evaluation;
}

}  // namespace proxydetect
