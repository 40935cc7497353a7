#pragma once

#include <atomic>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvologging/log_line.h"
#include "kelvologging/log_output.h"
#include "kelvologging/outside_text.h"
#include "kelvologging/values.h"

namespace kelvologging {

// The short name of a function as std::source_location gives it: no return
// type, namespace, class or parameters ("void client::doStart()" -> "doStart").
// A lambda reports the function it is written in.
std::string_view shortFunctionName(std::string_view signature);

// The first value of a record, carrying where the log call was written.
struct Message {
  std::string_view text;
  std::source_location where;

  template <class T>
    requires TextLike<T>
  Message(const T& value, std::source_location location = std::source_location::current())
      : text(value), where(location) {}
};

// A levelled logger writing each record as one line to the console and,
// after Init with a path, to a file as well:
//   09:15:02.417 launchTunnels ▶ DEBUG 01f Starting up channel on 8080 [...]
// The first text of a record (the message, or the format) is the program's
// own and is written as it is, line feeds included. The values after it may
// carry outside text: their control characters are escaped, so one record
// stays one line. Outside text therefore goes into values, never into the
// first text. In the JSON format each record is one object on one line,
// the values also listed on their own (see log_line.h).
class Logger {
 public:
  explicit Logger(int consoleFd = 2);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds the file back end: the file is created or truncated. When it cannot
  // be created, records go to the console alone and nothing is reported.
  void Init(const std::string& logPath);

  void SetLevel(int level) { threshold_.store(level, std::memory_order_relaxed); }
  int GetLevel() const { return threshold_.load(std::memory_order_relaxed); }
  bool IsEnabled(Level level) const { return static_cast<int>(level) <= GetLevel(); }

  // Set during start-up, before Init, so that every line has the one format.
  void SetFormat(LogFormat format) { format_.store(format, std::memory_order_relaxed); }
  LogFormat GetFormat() const { return format_.load(std::memory_order_relaxed); }

  // List records: the values joined by one blank.
  template <class... V> void Critical(Message m, const V&... v) { list(Level::Critical, m, v...); }
  template <class... V> void Error(Message m, const V&... v) { list(Level::Error, m, v...); }
  template <class... V> void Warning(Message m, const V&... v) { list(Level::Warning, m, v...); }
  template <class... V> void Notice(Message m, const V&... v) { list(Level::Notice, m, v...); }
  template <class... V> void Info(Message m, const V&... v) { list(Level::Info, m, v...); }
  template <class... V> void Debug(Message m, const V&... v) { list(Level::Debug, m, v...); }

  // Format records: %s %d %t %v with optional width, as in "[%03d] ".
  template <class... V> void Criticalf(Message f, const V&... v) { formatted(Level::Critical, f, v...); }
  template <class... V> void Errorf(Message f, const V&... v) { formatted(Level::Error, f, v...); }
  template <class... V> void Warningf(Message f, const V&... v) { formatted(Level::Warning, f, v...); }
  template <class... V> void Noticef(Message f, const V&... v) { formatted(Level::Notice, f, v...); }
  template <class... V> void Infof(Message f, const V&... v) { formatted(Level::Info, f, v...); }
  template <class... V> void Debugf(Message f, const V&... v) { formatted(Level::Debug, f, v...); }

  // Writes a critical record and ends the process with status 1 at once.
  template <class... V>
  [[noreturn]] void Fatal(Message m, const V&... v) {
    list(Level::Critical, m, v...);
    exitNow(1);
  }
  template <class... V>
  [[noreturn]] void Fatalf(Message f, const V&... v) {
    formatted(Level::Critical, f, v...);
    exitNow(1);
  }

  // A fatal record in the name of `function` (see writeAs).
  [[noreturn]] void FatalAs(std::string_view function, std::string_view text) {
    writeAs(Level::Critical, function, text);
    exitNow(1);
  }

  // Ends the process without running destructors, so no other thread races
  // a static destructor; everything logged is already written.
  [[noreturn]] static void exitNow(int status);
  // Run in exitNow just before the end, on whichever thread ends the
  // process: what the process leaves behind for others to find (its session
  // record, its pid file) goes there. Added during start-up, a few at most.
  static void addExitHook(void (*hook)());

  // Writes one record that passed the threshold. Public for the few callers
  // that name the issuing function themselves.
  void write(Level level, std::string_view function, std::string_view message) {
    writeRecord(level, function, message, {});
  }

  // A record in the name of `function`, for a caller that logs the failure a
  // library function reported, so the line names the function it came
  // from. The text is written as a value: its control characters are
  // escaped.
  void writeAs(Level level, std::string_view function, std::string_view text) {
    if (!IsEnabled(level)) return;
    writeRecord(level, function, GetFormat() == LogFormat::Json ? std::string(text) : escapeControls(text), {});
  }

 private:
  template <class... V>
  void list(Level level, const Message& m, const V&... v) {
    if (!IsEnabled(level)) return;
    const std::string_view function = shortFunctionName(m.where.function_name());
    std::string text(m.text);
    if (GetFormat() == LogFormat::Json) {
      const std::vector<FormatArg> args{FormatArg::of(v)...};
      for (const FormatArg& arg : args) (text += ' ') += arg.text;
      writeRecord(level, function, text, args);
      return;
    }
    ((text += ' ', appendEscapedValue(text, v)), ...);
    writeRecord(level, function, text, {});
  }

  template <class... V>
  void formatted(Level level, const Message& f, const V&... v) {
    if (!IsEnabled(level)) return;
    const std::string_view function = shortFunctionName(f.where.function_name());
    std::vector<FormatArg> args{FormatArg::of(v)...};
    if (GetFormat() == LogFormat::Json) {
      writeRecord(level, function, formatMessage(f.text, args), args);
      return;
    }
    for (auto& arg : args) arg.text = escapeControls(arg.text);
    writeRecord(level, function, formatMessage(f.text, args), {});
  }

  // Takes the record's id and writes its line to each back end.
  void writeRecord(Level level, std::string_view function, std::string_view message,
                   std::span<const FormatArg> values);

  template <class V>
  static void appendEscapedValue(std::string& out, const V& value) {
    std::string text;
    appendValue(text, value);
    appendEscaped(out, text);
  }

  struct Sink {
    LogOutput output;
    std::mutex lock;  // one line at a time, whole
  };

  std::atomic<int> threshold_{5};
  std::atomic<LogFormat> format_{LogFormat::Text};
  std::atomic<unsigned long long> sequence_{0};
  Sink console_;
  Sink file_;
};

}  // namespace kelvologging
