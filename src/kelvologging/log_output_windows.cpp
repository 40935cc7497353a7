#include <windows.h>
#include <io.h>

#include <algorithm>
#include <string>

#include "common/wide_text.h"
#include "kelvologging/log_output.h"

namespace kelvologging {

namespace {

// One WriteFile call takes at most a DWORD's worth.
constexpr std::size_t kMaxWrite = 1u << 30;

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::wstring widen(std::string_view text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// A console shows bytes in its own code page, not as UTF-8: it is given
// the text as UTF-16 instead, in pieces a console of any version takes.
void writeToConsole(HANDLE console, std::string_view text) {
  const std::wstring converted = widen(text);
  std::wstring_view wide = converted;
  while (!wide.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(wide.size(), 8192));
    if (!WriteConsoleW(console, wide.data(), size, &written, nullptr) || written == 0) return;
    wide.remove_prefix(written);
  }
}

// at: where each piece goes (the end of the file), or none for a stream.
void writeAll(HANDLE handle, std::string_view text, OVERLAPPED* at) {
  while (!text.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(text.size(), kMaxWrite));
    if (!WriteFile(handle, text.data(), size, &written, at) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

LogOutput LogOutput::console(int fd) {
  if (fd < 0) return {};
  // -1: not an open descriptor; -2: a stream with no handle (no console).
  const std::intptr_t handle = _get_osfhandle(fd);
  return handle > 0 ? LogOutput(handle, false) : LogOutput();
}

LogOutput LogOutput::logFile(const std::string& path) {
  // The path is UTF-8, as the program reads its command line. Shared for
  // reading (the foreground reads the background copy's log), for writing
  // (both processes append) and for deletion, as a file on Linux may be
  // removed while it is open. Not inherited by child processes.
  HANDLE file = CreateFileW(common::widen(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  return LogOutput(reinterpret_cast<std::intptr_t>(file), true);
}

void LogOutput::write(std::string_view text) {
  if (!isOpen()) return;
  HANDLE handle = handleOf(handle_);
  if (owned_) {
    // Both offsets all ones: at the end of the file, as one step with the
    // write (the FILE_APPEND_DATA behaviour, O_APPEND on Linux).
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    writeAll(handle, text, &atEnd);
  } else if (isConsole(handle)) {
    writeToConsole(handle, text);
  } else {
    writeAll(handle, text, nullptr);
  }
}

void LogOutput::close() {
  if (owned_ && isOpen()) CloseHandle(handleOf(handle_));
  handle_ = kNone;
  owned_ = false;
}

}  // namespace kelvologging
