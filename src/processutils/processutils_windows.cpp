#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "processutils/processutils.h"
#include "processutils/processutils_windows.h"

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

// How long the user waits at most for the running copies to end their
// sessions before they are forced, and for forced ones to be gone (only a
// process stuck in the kernel takes longer).
constexpr DWORD stopGraceMs = 5000;
constexpr DWORD forcedEndLimitMs = 5000;

struct Held {
  HANDLE process;
  DWORD pid;
};

// Sets the process's stop event; false when it has none (no client of ours
// listens there, or one of a build without it).
bool askToStop(DWORD pid) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, stopRequestEventName(pid).c_str());
  if (event == nullptr) return false;
  const bool asked = SetEvent(event) != FALSE;
  CloseHandle(event);
  return asked;
}

// Asks every held process to end, forces those that cannot be asked or
// still run after the grace, and waits for them; closes every handle.
// Returns how many had to be forced.
std::size_t stopHeld(const std::vector<Held>& held, DWORD graceMs) {
  std::vector<HANDLE> asked;
  std::vector<HANDLE> forced;
  for (const Held& h : held) (askToStop(h.pid) ? asked : forced).push_back(h.process);
  const ULONGLONG deadline = GetTickCount64() + graceMs;
  for (HANDLE process : asked) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (WaitForSingleObject(process, left) == WAIT_OBJECT_0) {
      CloseHandle(process);
    } else {
      forced.push_back(process);
    }
  }
  for (HANDLE process : forced) TerminateProcess(process, 1);
  for (HANDLE process : forced) {
    WaitForSingleObject(process, forcedEndLimitMs);
    CloseHandle(process);
  }
  return forced.size();
}

}  // namespace

std::wstring stopRequestEventName(unsigned long pid) {
  return L"Local\\VantrelConnectStop-" + std::to_wstring(pid);
}

void KillProcess(const std::string& name) {
  // The running copies carry our own image name exactly, whatever name the
  // user typed; argument 0 only when the system cannot tell. The system's
  // own process list does what `taskkill /IM` does, without its filter
  // syntax to keep this process alive so the stop command can report and
  // exit by itself.
  const std::string ownPath = ownImagePath();
  const std::wstring image = widen(ownPath.empty() ? imageName(name) : ownPath.substr(ownPath.rfind('\\') + 1));
  const DWORD self = GetCurrentProcessId();

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<Held> copies;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self || _wcsicmp(entry.szExeFile, image.c_str()) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process != nullptr) copies.push_back({process, entry.th32ProcessID});  // else another user's, or gone
  }
  CloseHandle(snapshot);
  stopHeld(copies, stopGraceMs);
}

bool StopProcess(long pid) {
  if (pid <= 0) return false;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  return stopHeld({{process, static_cast<DWORD>(pid)}}, stopGraceMs) == 0;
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
