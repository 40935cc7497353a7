#pragma once

// The one program logger, "KelvoLogger", shared by every module.

#include <string>

#include "kelvologging/logger.h"

namespace kelvologging {

// Sets the back ends: always standard error, and the file at logPath when it
// is not empty. Called once during start-up before anything else logs.
void InitLogger(const std::string& logPath);

// Sets the threshold: records whose level number is at most this are written.
// Once FixLogLevel has run, the fixed threshold stays.
void SetLogLevel(int level);

// The threshold the user chose, for the rest of the process: the program's
// own SetLogLevel calls (info while starting, debug once serving) no longer
// change it.
void FixLogLevel(int level);

Logger& GetLogger();

}  // namespace kelvologging
