// libFuzzer target: the input is a PAC script, loaded and called the way
// the client does. The engine may refuse it in any way but must end within
// its bounds and give exactly one outcome. Names resolve to nothing here
// (no_name_server.cpp): a fuzzed script must not reach a name server.

#include <cstddef>
#include <cstdint>
#include <string>

#include "proxydetect/detection.h"
#include "support/fuzz_check.h"

// A script that overruns its time by far is left running on its own thread
// with its engine (the client then ends the process); on a loaded machine a
// fuzzed script may do so, and that engine is still in use, not leaked. The
// engine's own leaks are checked by the unit tests under the sanitizers.
extern "C" const char* __lsan_default_suppressions() { return "leak:pac_engine.cpp\n"; }

// A script may churn through its memory bound many times a second (a
// string rebuilt one character longer each step); the sanitizer's default
// quarantine of 256 MiB per size would hold gigabytes of such freed blocks.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  const std::string script(reinterpret_cast<const char*>(data), size);
  const auto evaluation =
      proxydetect::evaluatePac(script, "https://mycloud.example.com/path", "mycloud.example.com", {200ms, 32u << 20});
  FUZZ_CHECK(!(evaluation.loadError && evaluation.callError));
  if (evaluation.loadError || evaluation.callError) FUZZ_CHECK(evaluation.answer.empty());
  return 0;
}
