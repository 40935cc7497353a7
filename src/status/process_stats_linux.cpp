#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "status/process_stats.h"

namespace status {

namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold blanks and parentheses: field 3 (state) comes first.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  std::vector<std::string> fields;
  if (end == std::string::npos) return fields;
  std::istringstream rest(text.substr(end + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace

ProcessStats currentProcessStats() {
  ProcessStats stats;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::vector<std::string> fields = statFields();
  // Field n of the man page is fields[n - 3]: utime 14, stime 15,
  // starttime 22, rss 24 (pages).
  if (fields.size() > 21 && ticks > 0) {
    stats.CpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    if (const auto boot = bootTime()) stats.StartTime = *boot + std::stod(fields[19]) / ticks;
    stats.ResidentBytes = std::stoull(fields[21]) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  std::error_code error;
  std::uint64_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++open;
  }
  // The folder's own descriptor, open while it is read, is not the process's.
  if (!error && open > 0) stats.OpenDescriptors = open - 1;
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.MaxDescriptors = limit.rlim_cur;
  }
  return stats;
}

}  // namespace status
