#include <windows.h>

#include <string>
#include <vector>

#include "kelvologging/kelvologging.h"
#include "proxydetect/detection.h"
#include "proxydetect/parsing.h"

namespace proxydetect {

namespace {

// netsh answers at once; a stuck one must not hang start-up.
constexpr DWORD netshTimeLimitMs = 10000;
constexpr DWORD netshPollMs = 20;

// netsh.exe in the system folder. Started by its bare name, it would be
// looked for in the working directory first, where the client's flag files
// and hand-off file live. Empty when the folder is unknown.
std::wstring netshPath() {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(folder, length) + L"\\netsh.exe";
}

// Appends what the pipe holds now without waiting for more; false when the
// pipe is closed or broken.
bool readAvailable(HANDLE pipe, std::string& output) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  while (available > 0) {
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : DWORD{sizeof buffer}, &got, nullptr) ||
        got == 0) {
      return false;
    }
    output.append(buffer, got);
    available -= got;
  }
  return true;
}

// Standard output of `netsh winhttp show proxy`; empty when it cannot run or
// has not finished within netshTimeLimitMs (then it is ended).
std::string netshOutput() {
  const std::wstring program = netshPath();
  if (program.empty()) return {};

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return {};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             0, nullptr);
  if (input == INVALID_HANDLE_VALUE) input = nullptr;

  // netsh inherits its output pipe and its input and nothing else of ours
  // (sockets, the log file, another thread's pipe): an explicit list.
  HANDLE inherited[] = {writeEnd, input};
  const DWORD inheritedCount = input != nullptr ? 2 : 1;
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listStorage(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
  bool listReady = InitializeProcThreadAttributeList(list, 1, 0, &listSize);
  const bool listSet = listReady && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                              inheritedCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = writeEnd;
  startup.StartupInfo.hStdError = writeEnd;
  startup.StartupInfo.hStdInput = input;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + program + L"\" winhttp show proxy";
  // Without the list netsh is not started: it would get every inheritable handle.
  BOOL started = listSet && CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                           &startup.StartupInfo, &process);
  if (listReady) DeleteProcThreadAttributeList(list);
  CloseHandle(writeEnd);
  if (input != nullptr) CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    return {};
  }

  // The pipe is read as it fills, so a full pipe never blocks netsh, and
  // never with a blocking read, so the deadline holds even when the pipe
  // stays open.
  std::string output;
  const ULONGLONG deadline = GetTickCount64() + netshTimeLimitMs;
  bool finished = false;
  while (!finished && GetTickCount64() < deadline) {
    bool open = readAvailable(readEnd, output);
    finished = WaitForSingleObject(process.hProcess, open ? netshPollMs : 0) == WAIT_OBJECT_0;
    if (!open && !finished) Sleep(netshPollMs);
  }
  if (finished) {
    readAvailable(readEnd, output);  // what it wrote just before it ended
  } else {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, netshTimeLimitMs);
    output.clear();
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(readEnd);
  return output;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
  return result;
}

// Closes the key on every way out.
class RegistryKey {
 public:
  RegistryKey(HKEY root, const wchar_t* path) { opened_ = RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, &key_) == ERROR_SUCCESS; }
  ~RegistryKey() {
    if (opened_) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  bool opened() const { return opened_; }

  // REG_SZ, or REG_EXPAND_SZ expanded (asking for REG_EXPAND_SZ itself
  // without RRF_NOEXPAND fails with ERROR_INVALID_PARAMETER).
  bool readString(const wchar_t* name, std::string& value) const {
    DWORD size = 0;
    if (RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
      return false;
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS) {
      return false;
    }
    text.resize(wcsnlen(text.c_str(), text.size()));
    value = narrow(text);
    return true;
  }

  bool readNumber(const wchar_t* name, DWORD& value) const {
    DWORD size = sizeof(value);
    return RegGetValueW(key_, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS;
  }

 private:
  HKEY key_ = nullptr;
  bool opened_ = false;
};

// What a fixed proxy of the settings means for the target. None: the source
// names no proxy for it (none at all, or its bypass list names the target),
// read the next. A "socks=" entry is spoken to as SOCKS5, the SOCKS our
// connections take.
std::optional<ProxySettings> forTarget(const std::optional<FixedProxy>& found, const std::string& targetUrl) {
  if (!found || reachesDirectly(found->proxy, urlHost(targetUrl), urlPort(targetUrl))) return std::nullopt;
  ProxySettings proxy = found->proxy;
  if (found->socks) proxy.Scheme = "socks5";
  return proxy;
}

}  // namespace

std::pair<std::optional<ProxySettings>, common::Error> IsProxySetOnMachine(const std::string& targetUrl) {
  if (auto winHttp = forTarget(parseNetshOutput(netshOutput()), targetUrl)) {
    return {*winHttp, common::NoError};
  }

  RegistryKey settings(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
  if (!settings.opened()) return {std::nullopt, common::NoError};

  std::string pacFile;
  if (settings.readString(L"AutoConfigURL", pacFile) && !pacFile.empty()) {
    auto fromPac = getProxyFromPac(pacFile, targetUrl);
    if (fromPac.first || fromPac.second) return fromPac;
  }

  DWORD enabled = 0;
  if (!settings.readNumber(L"ProxyEnable", enabled) || enabled == 0) return {std::nullopt, common::NoError};
  std::string proxyServer;
  if (!settings.readString(L"ProxyServer", proxyServer)) return {std::nullopt, common::NoError};
  auto fixed = parseProxyServer(proxyServer);
  std::string bypass;
  if (fixed && settings.readString(L"ProxyOverride", bypass)) fixed->proxy.Bypass = parseProxyBypass(bypass);
  return {forTarget(fixed, targetUrl), common::NoError};
}

}  // namespace proxydetect
