#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/background.h"
#include "client/settings.h"
#include "common/program_arguments.h"
#include "common/wide_text.h"
#include "components/base64.h"
#include "kelvologging/logger.h"
#include "processutils/processutils.h"
#include "serviceconnector/serviceconnector.h"

namespace client {

namespace {

// How long a start waits for an earlier start in the same folder to finish
// its hand-off, and how long the copy has to take its hand-off file (the
// foreground's whole wait for the verdict).
constexpr DWORD handOffLockLimitMs = 30000;
constexpr auto handOffTakeLimit = std::chrono::seconds(6);
constexpr DWORD handOffPollIntervalMs = 10;

// The background copy started by this process.
HANDLE _copy = nullptr;

using common::narrow;
using common::widen;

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
  PSID user() { return user_.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid; }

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

// The SID this process's new files get as their owner: the user, or for an
// elevated administrator the Administrators group.
std::vector<unsigned char> defaultOwner() {
  std::vector<unsigned char> owner;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return owner;
  DWORD size = 0;
  GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  owner.resize(size);
  if (!GetTokenInformation(token, TokenOwner, owner.data(), size, &size)) owner.clear();
  CloseHandle(token);
  return owner;
}

// Whether the open file is a private file of the current user: owned by it,
// and its access list allows no other user anything.
bool ownedByUserAlone(HANDLE file) {
  PrivateAccess access;
  PSID user = access.user();
  const std::vector<unsigned char> ownerInfo = defaultOwner();
  if (user == nullptr || ownerInfo.empty()) return false;
  PSID tokenOwner = reinterpret_cast<const TOKEN_OWNER*>(ownerInfo.data())->Owner;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool private_ = owner != nullptr && (EqualSid(owner, user) || EqualSid(owner, tokenOwner)) && dacl != nullptr;
  for (DWORD i = 0; private_ && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) {
      private_ = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // The system itself may be named beside the user (file systems that
    // make their access lists from owner bits do): it is no other user.
    PSID grantee = reinterpret_cast<PSID>(&allowed->SidStart);
    private_ = EqualSid(grantee, user) || IsWellKnownSid(grantee, WinLocalSystemSid);
  }
  LocalFree(descriptor);
  return private_;
}

// Reads the hand-off file, which must be a regular file private to the
// current user and no larger than a hand-off text: the text in it decides
// what the copy connects to.
std::pair<std::string, common::Error> readPrivateFile(const wchar_t* path) {
  // A link is opened as itself, and refused below, never followed.
  HANDLE file = CreateFileW(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {"", windowsError("open .backgroundInfo")};
  std::unique_ptr<void, decltype(&CloseHandle)> closer(file, &CloseHandle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      !ownedByUserAlone(file)) {
    return {"", common::Error("open .backgroundInfo: not a file private to the current user")};
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return {"", windowsError("read .backgroundInfo")};
  if (size.QuadPart > static_cast<LONGLONG>(maxHandOffSize)) {
    return {"", common::Error("open .backgroundInfo: larger than a hand-off text can be")};
  }
  std::string content;
  char buffer[16384];
  DWORD got = 0;
  while (content.size() <= maxHandOffSize) {
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return {"", windowsError("read .backgroundInfo")};
    if (got == 0) break;
    content.append(buffer, got);
  }
  return {content, common::NoError};
}

// One hand-off at a time per folder: ".backgroundInfo" has one name, so a
// start must not write it, nor remove a leftover, while another start's copy
// has yet to take its own. A named mutex per folder; it is released when its
// holder ends, however that ends.
class HandOffLock {
 public:
  HandOffLock() = default;
  HandOffLock(const HandOffLock&) = delete;
  HandOffLock& operator=(const HandOffLock&) = delete;
  ~HandOffLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }

  common::Error acquire() {
    std::wstring folder(MAX_PATH, L'\0');
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length > folder.size()) {
      folder.resize(length);
      length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    }
    if (length == 0) return windowsError("GetCurrentDirectory");
    folder.resize(length);
    CharLowerBuffW(folder.data(), length);  // one folder, however its name is cased
    const std::wstring name =
        L"Local\\VantrelConnectHandOff-" + std::to_wstring(std::hash<std::wstring>()(folder));
    mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex_ == nullptr) return windowsError("CreateMutex");
    DWORD waited = WaitForSingleObject(mutex_, handOffLockLimitMs);
    // An abandoned mutex is ours now: its last holder ended.
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (waited == WAIT_TIMEOUT) {
      return common::Error("another start in this directory has not finished handing off its session");
    }
    if (!held_) return windowsError("WaitForSingleObject");
    return common::NoError;
  }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// Whether the drive of the current directory keeps access lists. FAT and
// exFAT keep none: every file there is open to every user, so the hand-off
// file could never be private. Unknown counts as yes: the copy's check of
// the file itself still holds.
bool folderKeepsAccessLists() {
  HANDLE folder = CreateFileW(L".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return true;
  DWORD flags = 0;
  const BOOL known = GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
  CloseHandle(folder);
  return !known || (flags & FILE_PERSISTENT_ACLS) != 0;
}

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool copyHasEnded() { return _copy != nullptr && WaitForSingleObject(_copy, 0) == WAIT_OBJECT_0; }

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
  const auto cannotCreate = [](const common::Error& error) {
    _log->Fatal("Can't create .backgroundInfo - make sure you have write access on the current directory", error);
  };
  if (!folderKeepsAccessLists()) {
    _log->Fatal("Can't hand the session to a background copy: this drive keeps no access lists (FAT or exFAT), so "
                ".backgroundInfo would be open to every user - start from a folder on an NTFS drive, or use -f");
  }
  HandOffLock lock;
  if (auto error = lock.acquire()) cannotCreate(error);
  // Under the lock a file left here is no other start's pending hand-off:
  // a copy that never took it.
  DeleteFileW(L".backgroundInfo");
  if (auto error = writePrivateFile(L".backgroundInfo", text)) cannotCreate(error);

  // No command interpreter: the arguments reach the copy exactly, whatever
  // "&", "|" or "^" they hold.
  const std::vector<std::string> arguments = backgroundArguments(common::programArguments(0, nullptr), _instanceUid);
  std::wstring commandLine = widen(processutils::windowsCommandLine(arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
    common::Error error = windowsError("CreateProcess");
    DeleteFileW(L".backgroundInfo");
    _log->Fatal("Can't start background process ", error);
  }
  CloseHandle(process.hThread);
  _copy = process.hProcess;

  // The lock is held until the copy has taken its file. A copy that has not
  // within the limit is ended, so it can never take a later start's file,
  // and its file goes: the secrets in it must not stay.
  const auto deadline = std::chrono::steady_clock::now() + handOffTakeLimit;
  while (exists(L".backgroundInfo") && !copyHasEnded() && std::chrono::steady_clock::now() < deadline) {
    Sleep(handOffPollIntervalMs);
  }
  if (exists(L".backgroundInfo")) {
    if (!copyHasEnded()) {
      TerminateProcess(_copy, 1);
      WaitForSingleObject(_copy, 5000);
    }
    DeleteFileW(L".backgroundInfo");
  }
}

CopyEnding stopBackgroundCopy() {
  if (_copy == nullptr || copyHasEnded()) return CopyEnding::Before;
  // The handle held here keeps the copy's number from going to another
  // process.
  const bool onRequest = processutils::StopProcess(static_cast<long>(GetProcessId(_copy)));
  return onRequest ? CopyEnding::OnRequest : CopyEnding::Forced;
}

bool waitForCopyEnd(std::chrono::milliseconds limit) {
  const auto waitMs = static_cast<DWORD>(limit.count());
  if (_copy == nullptr) {
    Sleep(waitMs);
    return false;
  }
  return WaitForSingleObject(_copy, waitMs) == WAIT_OBJECT_0;
}

std::optional<std::string> backgroundCopyEnding() {
  DWORD code = 0;
  if (!copyHasEnded() || !GetExitCodeProcess(_copy, &code)) return std::nullopt;
  return "exit status " + std::to_string(code);
}

void restoreBackgroundInfo() {
  auto [content, error] = readPrivateFile(L".backgroundInfo");
  DeleteFileW(L".backgroundInfo");
  if (error) _log->Fatal("Can't restore background info ", error);
  backgroundInfo = content;
}

}  // namespace client
