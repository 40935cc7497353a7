#include "common/program_arguments.h"

namespace common {

// The arguments are the bytes the caller gave, UTF-8 on every current system.
std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

}  // namespace common
