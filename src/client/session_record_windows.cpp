#include <windows.h>

#include <cstdlib>

#include "client/session_record_platform.h"

namespace client {

// The user's local application data is the user's alone by its access list.
std::filesystem::path sessionRecordFolder() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local == nullptr || *local == L'\0') return {};
  const std::filesystem::path folder = std::filesystem::path(local) / L"Vantrel Connect" / L"sessions";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return std::filesystem::is_directory(folder, error) ? folder : std::filesystem::path();
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string processStartMark(long pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return {};
  FILETIME created, exited, kernel, user;
  DWORD status = 0;
  std::string mark;
  // An ended process whose handle someone still holds can be opened too.
  if (GetExitCodeProcess(process, &status) && status == STILL_ACTIVE &&
      GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    mark = std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
  }
  CloseHandle(process);
  return mark;
}

}  // namespace client
