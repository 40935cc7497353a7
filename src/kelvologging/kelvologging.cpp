#include "kelvologging/kelvologging.h"

#include <atomic>

namespace kelvologging {

Logger& GetLogger() {
  // Built on first use, so modules may fetch it during their own static
  // initialisation; never destroyed, so late records from other threads are safe.
  static Logger* logger = new Logger(2);
  return *logger;
}

void InitLogger(const std::string& logPath) { GetLogger().Init(logPath); }

namespace {
constexpr int kNotFixed = -1;
std::atomic<int> fixedLevel{kNotFixed};
}  // namespace

void SetLogLevel(int level) {
  const int fixed = fixedLevel.load();
  GetLogger().SetLevel(fixed == kNotFixed ? level : fixed);
}

void FixLogLevel(int level) {
  fixedLevel = level;
  GetLogger().SetLevel(level);
}

}  // namespace kelvologging
