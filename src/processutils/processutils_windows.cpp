#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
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
  // The running copies carry our own image name exactly, whatever name the
  // user typed; argument 0 only when the system cannot tell. The system's
  // own process list and TerminateProcess do what `taskkill /f /IM` does,
  // without its filter syntax to keep this process alive so the stop
  // command can report and exit by itself.
  const std::string ownPath = ownImagePath();
  const std::wstring image = widen(ownPath.empty() ? imageName(name) : ownPath.substr(ownPath.rfind('\\') + 1));
  const DWORD self = GetCurrentProcessId();

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<HANDLE> ending;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self || _wcsicmp(entry.szExeFile, image.c_str()) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;  // another user's, or already gone
    if (TerminateProcess(process, 1)) {
      ending.push_back(process);
    } else {
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);
  // Like taskkill, return once they are gone (bounded: a process stuck in
  // the kernel is not waited for).
  for (HANDLE process : ending) {
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
  }
}

void SetEnvironmentValue(const std::string& name, const std::string& value) {
  // The C run-time keeps a copy of its own besides the system's block that
  // CreateProcess hands on: both change.
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  _putenv((name + "=" + value).c_str());
}

// Windows has no batch class for ordinary processes; the default stays.
void PreferThroughputScheduling() {}

}  // namespace processutils
