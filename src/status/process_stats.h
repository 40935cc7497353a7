#pragma once

// What the system tells about this process, for the process_* series every
// exporter has. A value the platform does not give is left out.

#include <cstdint>
#include <optional>

namespace status {

struct ProcessStats {
  std::optional<double> CpuSeconds;  // user and system time together
  std::optional<std::uint64_t> ResidentBytes;
  std::optional<std::uint64_t> OpenDescriptors;
  std::optional<std::uint64_t> MaxDescriptors;  // the soft limit
  std::optional<double> StartTime;              // Unix time, seconds
};

ProcessStats currentProcessStats();

}  // namespace status
