#pragma once

#include <string>
#include <vector>

namespace client {

// The start-up sequence that runs before any command: command line,
// proxy port, logger, validation, service URL, log level, instance id and
// flag files. Ends the process on a parse or validation error. `arguments`
// are the whole command line, argument 0 included, as UTF-8.
void startup(const std::vector<std::string>& arguments);

// Dispatches the parsed command, then waits for the life of the process.
[[noreturn]] void run(const std::vector<std::string>& args);

}  // namespace client
