#include "common/memory_copies.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

}  // namespace

void tuneMemoryCopies(char** argv) {
  if (argv == nullptr || argv[0] == nullptr || !amdProcessor()) return;
  const char* current = std::getenv(kTunables);
  const std::string before = current != nullptr ? current : "";
  // Set already: by an earlier start of this process, or by the user,
  // whose own value stands.
  if (before.find(kRepMovsbThreshold) != std::string::npos) return;
  const std::string tuned = before.empty() ? kRepMovsbNever : before + ":" + kRepMovsbNever;
  if (::setenv(kTunables, tuned.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not started again: the program runs on as it is.
  if (current != nullptr) {
    ::setenv(kTunables, before.c_str(), 1);
  } else {
    ::unsetenv(kTunables);
  }
}

}  // namespace common
