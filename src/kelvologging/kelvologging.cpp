#include "kelvologging/kelvologging.h"

namespace kelvologging {

Logger& GetLogger() {
  // Built on first use, so modules may fetch it during their own static
  // initialisation; never destroyed, so late records from other threads are safe.
  static Logger* logger = new Logger(2);
  return *logger;
}

void InitLogger(const std::string& logPath) { GetLogger().Init(logPath); }

void SetLogLevel(int level) { GetLogger().SetLevel(level); }

}  // namespace kelvologging
