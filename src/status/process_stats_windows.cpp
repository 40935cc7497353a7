#include <windows.h>
#include <psapi.h>

#include "status/process_stats.h"

namespace status {

namespace {

// FILETIME counts 100 ns steps; as a time of day, since 1601.
double seconds(const FILETIME& time) {
  const auto steps = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<double>(steps) / 1e7;
}

constexpr double kUnixEpochIn1601Seconds = 11644473600.0;

}  // namespace

// Windows has no descriptor count or limit to match the Linux series.
ProcessStats currentProcessStats() {
  ProcessStats stats;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    stats.CpuSeconds = seconds(kernel) + seconds(user);
    stats.StartTime = seconds(created) - kUnixEpochIn1601Seconds;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) stats.ResidentBytes = memory.WorkingSetSize;
  return stats;
}

}  // namespace status
