#include "common/standard_streams.h"

#include <windows.h>

namespace common {

// A console program's missing standard handle is no number the next file or
// socket would take.
void keepStandardStreamsOpen() {}

void writeStandardOutput(std::string_view text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD wrote = 0;
    const DWORD size = text.size() < 65536 ? static_cast<DWORD>(text.size()) : DWORD{65536};
    if (!WriteFile(output, text.data(), size, &wrote, nullptr) || wrote == 0) return;  // nowhere to say it
    text.remove_prefix(wrote);
  }
}

}  // namespace common
