#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "client/background.h"
#include "client/settings.h"
#include "components/base64.h"
#include "kelvologging/logger.h"
#include "processutils/processutils.h"
#include "serviceconnector/serviceconnector.h"

namespace client {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

common::Error windowsError(const std::string& what) {
  DWORD code = GetLastError();
  wchar_t* message = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = message ? narrow(message) : "error " + std::to_string(code);
  if (message) LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return what + ": " + text;
}

// This process's arguments as the C run-time would split its command line.
std::vector<std::string> processArguments() {
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; list != nullptr && i < count; ++i) arguments.push_back(narrow(list[i]));
  if (list) LocalFree(list);
  return arguments;
}

// A security descriptor whose access list grants the current user alone
// (no inherited entries).
class PrivateAccess {
 public:
  PrivateAccess() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    bool haveUser = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!haveUser) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    ready_ = InitializeAcl(acl, aclSize, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) &&
             InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
             SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  bool ready() const { return ready_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

common::Error writePrivateFile(const wchar_t* path, const std::string& content) {
  PrivateAccess access;
  if (!access.ready()) return windowsError("cannot make an access list for the current user");
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, access.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return windowsError("open .backgroundInfo");
  DWORD written = 0;
  BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  common::Error error = ok && written == content.size() ? common::NoError : windowsError("write .backgroundInfo");
  CloseHandle(file);
  return error;
}

}  // namespace

void gotoBackground() {
  std::wstring executable(MAX_PATH, L'\0');
  while (true) {
    DWORD length = GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
    if (length == 0) _log->Fatal("Can't determinte binary location ", windowsError("GetModuleFileName"));
    if (length < executable.size()) {
      executable.resize(length);
      break;
    }
    executable.resize(executable.size() * 2);
  }

  auto [json, jsonError] = serviceconnector::GetInstance().ToJsonString();
  const std::string text = components::encodeBase64(json);
  DeleteFileW(L".backgroundInfo");
  if (auto error = writePrivateFile(L".backgroundInfo", text)) {
    _log->Fatal("Can't create .backgroundInfo - make sure you have write access on the current directory", error);
  }

  // No command interpreter: the arguments reach the copy exactly, whatever
  // "&", "|" or "^" they hold.
  std::wstring commandLine = widen(processutils::windowsCommandLine(backgroundArguments(processArguments(), _instanceUid)));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
    _log->Fatal("Can't start background process ", windowsError("CreateProcess"));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

void restoreBackgroundInfo() {
  common::Error error;
  std::string content;
  HANDLE file = CreateFileW(L".backgroundInfo", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = windowsError("open .backgroundInfo");
  } else {
    char buffer[16384];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
    CloseHandle(file);
  }
  DeleteFileW(L".backgroundInfo");
  if (error) _log->Fatal("Can't restore background info ", error);
  backgroundInfo = content;
}

}  // namespace client
