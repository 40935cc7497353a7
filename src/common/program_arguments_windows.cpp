#include <windows.h>
// needs windows.h first
#include <shellapi.h>

#include "common/program_arguments.h"
#include "common/wide_text.h"

namespace common {

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(list[i]));
  LocalFree(list);
  return arguments;
}

}  // namespace common
