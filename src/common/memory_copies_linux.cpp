#include "common/memory_copies.h"

#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace common {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Copies from 4 KiB up to about the cache's size take glibc's `rep movsb`
// path, which on AMD's Zen cores runs at a fraction of the speed of the
// vector loop beside it: most of what libssh, OpenSSL and the kernel's
// callers copy here is of that size (SSH packets of 32 KiB, socket reads
// of 64 KiB). A threshold above every copy keeps glibc on the vector
// loop, as later glibc releases do on those cores by themselves.
constexpr const char* kRepMovsbThreshold = "glibc.cpu.x86_rep_movsb_threshold";
constexpr const char* kRepMovsbNever = "glibc.cpu.x86_rep_movsb_threshold=2147483647";
// Set across the start again only: the process's name before it, which the
// start again would otherwise turn into "exe".
constexpr const char* kStartedAgainAs = "VANTREL_STARTED_AGAIN_AS";

bool amdProcessor() {
#if defined(__x86_64__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return false;
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  return std::strcmp(vendor, "AuthenticAMD") == 0;
#else
  return false;
#endif
}

// Whether the user's own value gives the threshold a value of its own.
bool setsThreshold(const std::string& tunables) {
  std::istringstream items(tunables);
  const std::string prefix = std::string(kRepMovsbThreshold) + "=";
  for (std::string item; std::getline(items, item, ':');) {
    if (item.starts_with(prefix) && item.size() > prefix.size()) return true;
  }
  return false;
}

std::string processName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

void tuneMemoryCopies(char** argv) {
  if (const char* name = std::getenv(kStartedAgainAs)) {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    ::unsetenv(kStartedAgainAs);
    return;
  }
  // A program with raised privileges (set-user-ID, set-group-ID, file
  // capabilities) has glibc ignore the setting and take it out of its
  // environment: starting again would never end.
  if (::getauxval(AT_SECURE) != 0) return;
  if (argv == nullptr || argv[0] == nullptr || !amdProcessor()) return;
  const char* current = std::getenv(kTunables);
  const std::string before = current != nullptr ? current : "";
  if (setsThreshold(before)) return;  // the user's own value stands
  const std::string tuned = before.empty() ? kRepMovsbNever : before + ":" + kRepMovsbNever;
  const std::string name = processName();
  if (::setenv(kTunables, tuned.c_str(), 1) != 0 || ::setenv(kStartedAgainAs, name.c_str(), 1) != 0) {
    ::unsetenv(kStartedAgainAs);
    return;
  }
  ::execv("/proc/self/exe", argv);
  // Not started again (an environment too large, say): the program runs on
  // as it is.
  ::unsetenv(kStartedAgainAs);
  if (current != nullptr) {
    ::setenv(kTunables, before.c_str(), 1);
  } else {
    ::unsetenv(kTunables);
  }
}

}  // namespace common
