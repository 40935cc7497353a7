#include <windows.h>

#include <string>
#include <vector>

#include "processutils/processutils.h"

namespace processutils {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

}  // namespace

void KillProcess(const std::string& name) {
  // taskkill would end this process too; the filter keeps it alive so the
  // stop command can report and exit by itself.
  const std::string selfFilter = "PID ne " + std::to_string(GetCurrentProcessId());
  std::wstring commandLine =
      widen(windowsCommandLine({"taskkill", "/f", "/IM", imageName(name), "/FI", selfFilter}));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// Windows has no batch class for ordinary processes; the default stays.
void PreferThroughputScheduling() {}

}  // namespace processutils
