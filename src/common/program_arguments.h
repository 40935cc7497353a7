#pragma once

// The program's command line as UTF-8, argument 0 included. On Windows
// main's argv is in the ANSI code page, which cannot hold most names (a
// Cyrillic or CJK log path): there the arguments come from the UTF-16
// command line instead, split as the C run-time splits it.

#include <string>
#include <vector>

namespace common {

std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace common
