#include "kelvologging/logger.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/calendar_time.h"

namespace kelvologging {

namespace {

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = common::localCalendarTime(seconds);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buf;
}

}  // namespace

std::string_view levelName(Level level) {
  static constexpr std::array<std::string_view, 6> names{"CRITIC", "ERROR", "WARNIN", "NOTICE", "INFO", "DEBUG"};
  auto index = static_cast<std::size_t>(level);
  return index < names.size() ? names[index] : "?";
}

std::string_view shortFunctionName(std::string_view signature) {
  // Drop template argument notes ("... [with T = int]").
  if (auto with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  // The name ends at the first "(" outside angle brackets: for a lambda
  // ("ns::outer()::<lambda(int)>") that is the enclosing function's list.
  int depth = 0;
  std::size_t end = signature.size();
  for (std::size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view name = signature.substr(0, end);
  // Template arguments of the function itself ("get<int>").
  if (!name.empty() && name.back() == '>') {
    int nested = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++nested;
      if (name[i] == '<' && --nested == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  auto start = name.find_last_of(": *&");
  return start == std::string_view::npos ? name : name.substr(start + 1);
}

Logger::Logger(int consoleFd) { console_.output = LogOutput::console(consoleFd); }

void Logger::Init(const std::string& logPath) {
  if (logPath.empty()) return;
  LogOutput file = LogOutput::logFile(logPath);
  // A start that reports success while its log goes nowhere would leave
  // the user looking for a file that never comes.
  if (!file.isOpen()) {
    writeAs(Level::Warning, "InitLogger", "Can't create log file " + logPath + ", logging to standard error only");
    return;
  }
  std::lock_guard guard(file_.lock);
  file_.output = std::move(file);
}

void Logger::write(Level level, std::string_view function, std::string_view message) {
  unsigned long long id = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  char idText[24];
  std::snprintf(idText, sizeof idText, "%03llx", id);

  std::string line = timestamp();
  line.reserve(line.size() + function.size() + message.size() + 32);
  line += ' ';
  line += function;
  line += " \xE2\x96\xB6 ";
  line += levelName(level);
  line += ' ';
  line += idText;
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';

  for (Sink* sink : {&console_, &file_}) {
    std::lock_guard guard(sink->lock);
    sink->output.write(line);
  }
}

namespace {
std::atomic<void (*)()> exitHook{nullptr};
}  // namespace

void Logger::setExitHook(void (*hook)()) { exitHook = hook; }

void Logger::exitNow(int status) {
  if (auto* hook = exitHook.exchange(nullptr)) hook();
  std::_Exit(status);
}

}  // namespace kelvologging
