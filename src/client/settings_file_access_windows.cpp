#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "client/settings_file.h"
#include "client/settings_file_access.h"
#include "common/wide_text.h"

namespace client {

namespace {

constexpr ACCESS_MASK writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                    WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK readRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

std::string systemError(DWORD code) {
  wchar_t* message = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = message ? common::narrow(message) : "error " + std::to_string(code);
  if (message) LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<unsigned char> currentUser() {
  std::vector<unsigned char> user;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The user, the system and the administrators may own and change the file,
// as they can change the program itself.
bool isTrusted(PSID sid, PSID user) {
  return (user != nullptr && EqualSid(sid, user)) || isWellKnown(sid, WinLocalSystemSid) ||
         isWellKnown(sid, WinBuiltinAdministratorsSid);
}

// What the access list grants to anyone not trusted.
void judgeAccessList(const ACL* acl, PSID user, SettingsFileContent& content) {
  if (acl == nullptr) {  // no list: everyone may do anything
    content.problem = "may be written by other users (no access list)";
    content.othersMayRead = true;
    return;
  }
  for (DWORD index = 0; index < acl->AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), index, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (isTrusted(sid, user)) continue;
    if ((allowed->Mask & writeRights) != 0 && content.problem.empty()) {
      content.problem = "may be written by other users (its access list)";
    }
    if ((allowed->Mask & readRights) != 0) {
      content.othersMayRead = true;
      content.access = "its access list";
    }
  }
}

}  // namespace

SettingsFileContent readSettingsFile(const std::string& path) {
  SettingsFileContent content;
  HANDLE file = CreateFileW(common::widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    content.problem = systemError(GetLastError());
    return content;
  }
  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &acl, nullptr, &descriptor);
  std::vector<unsigned char> user = currentUser();
  PSID userSid = user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  if (status != ERROR_SUCCESS) {
    content.problem = systemError(status);
  } else if (GetFileType(file) != FILE_TYPE_DISK) {
    content.problem = "not a plain file";
  } else if (owner == nullptr || !isTrusted(owner, userSid)) {
    content.problem = "owned by another user";
  } else {
    judgeAccessList(acl, userSid, content);
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  char buffer[16 * 1024];
  while (content.problem.empty() && content.text.size() <= maxSettingsFileSize) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) content.problem = systemError(GetLastError());
    if (got == 0) break;
    content.text.append(buffer, got);
  }
  CloseHandle(file);
  return content;
}

}  // namespace client
