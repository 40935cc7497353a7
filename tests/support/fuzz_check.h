#pragma once

// A property a fuzz target asserts on every input. A failure prints the
// property and aborts, so libFuzzer keeps the input as a finding (assert()
// would be compiled out in the optimised fuzz build).

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)
