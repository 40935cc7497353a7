#pragma once

#include <ctime>
#include <string>

namespace status {

// What the status pages say about the session itself.
struct SessionFacts {
  std::string TunnelId;
  std::string Version;
  std::string Commit;  // the build's, "unknown" without git
  std::time_t StartTime = 0;
};

}  // namespace status
