#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "common/wide_text.h"
#include "processutils/processutils.h"
#include "processutils/processutils_windows.h"

namespace processutils {

namespace {

using common::widen;

// The full path of a process's image as the system knows it: the program
// file itself, also when the user started it through a link of another name.
std::wstring imagePathOf(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &length)) return {};
  path.resize(length);
  return path;
}

// A file whatever path names it (a hard link, a short name, another drive
// letter of the same volume).
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::wstring& path) {
  if (path.empty()) return std::nullopt;
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != FALSE;
  CloseHandle(file);
  if (!known) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The security id of the user a process runs as; empty when it cannot be read.
std::vector<unsigned char> userOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::vector<unsigned char> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const DWORD length = GetLengthSid(user);
    const auto* bytes = static_cast<const unsigned char*>(user);
    sid.assign(bytes, bytes + length);
  }
  CloseHandle(token);
  return sid;
}

// What makes a process one of the running copies `stop` ends: this user's,
// running this program file. Without the file's identity (the system would
// not tell) the image name alone decides, as `taskkill /IM` would.
class OwnCopies {
 public:
  explicit OwnCopies(const std::string& name)
      : path_(imagePathOf(GetCurrentProcess())), file_(identityOf(path_)), user_(userOf(GetCurrentProcess())) {
    image_ = path_.empty() ? widen(imageName(name)) : path_.substr(path_.rfind(L'\\') + 1);
  }

  bool includes(HANDLE process, const wchar_t* exeFile) const {
    if (user_.empty() || userOf(process) != user_) return false;
    if (!file_) return _wcsicmp(exeFile, image_.c_str()) == 0;
    const std::wstring path = imagePathOf(process);
    if (!path.empty() && _wcsicmp(path.c_str(), path_.c_str()) == 0) return true;
    return identityOf(path) == file_;
  }

 private:
  std::wstring path_;
  std::optional<FileIdentity> file_;
  std::vector<unsigned char> user_;
  std::wstring image_;
};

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
  // The system's own process list does what `taskkill` does, without its
  // filter syntax to keep this process alive so the stop command can report
  // and exit by itself. Every process is looked at: a link of another name
  // runs the same file.
  const OwnCopies own(name);
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<Held> copies;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                 entry.th32ProcessID);
    if (process == nullptr) continue;  // another user's, or gone
    if (own.includes(process, entry.szExeFile)) {
      copies.push_back({process, entry.th32ProcessID});
    } else {
      CloseHandle(process);
    }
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
