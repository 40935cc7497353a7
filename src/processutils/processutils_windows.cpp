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

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
  return result;
}

// The full path of this process's image as the system knows it: the program
// file itself, also when the user started it through a link of another name.
std::string ownImagePath() {
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, path.data(), &length)) return {};
  path.resize(length);
  return narrow(path);
}

}  // namespace

void KillProcess(const std::string& name) {
  // taskkill would end this process too; the filter keeps it alive so the
  // stop command can report and exit by itself.
  const std::string selfFilter = "PID ne " + std::to_string(GetCurrentProcessId());
  // The running copies carry our own image name exactly, whatever name the
  // user typed; argument 0 only when the system cannot tell.
  const std::string ownPath = ownImagePath();
  const std::string image = ownPath.empty() ? imageName(name) : ownPath.substr(ownPath.rfind('\\') + 1);
  std::wstring commandLine = widen(windowsCommandLine({"taskkill", "/f", "/IM", image, "/FI", selfFilter}));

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
