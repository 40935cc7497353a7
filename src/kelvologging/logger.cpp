#include "kelvologging/logger.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>

namespace kelvologging {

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
    // A ">" without an open "<", as in "operator->", must not take the depth below zero, or the
    // "(" after it would be missed.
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
    // Goes back to the "<" that matches the last ">": "get<std::vector<int>>" becomes "get", not
    // "get<std::vector".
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

void Logger::writeRecord(Level level, std::string_view function, std::string_view message,
                         std::span<const FormatArg> values) {
  const Record record{std::chrono::system_clock::now(), level, function,
                      sequence_.fetch_add(1, std::memory_order_relaxed) + 1, message, values};
  const std::string line = GetFormat() == LogFormat::Json ? jsonLine(record) : textLine(record);
  for (Sink* sink : {&console_, &file_}) {
    std::lock_guard guard(sink->lock);
    sink->output.write(line);
  }
}

namespace {
// Slots rather than a container: exitNow may run on any thread at any time.
std::array<std::atomic<void (*)()>, 4> exitHooks{};
}  // namespace

void Logger::addExitHook(void (*hook)()) {
  for (auto& slot : exitHooks) {
    void (*empty)() = nullptr;
    if (slot.compare_exchange_strong(empty, hook)) return;
  }
}

void Logger::exitNow(int status) {
  for (auto& slot : exitHooks) {
    if (auto* hook = slot.exchange(nullptr)) hook();
  }
  std::_Exit(status);
}

}  // namespace kelvologging
