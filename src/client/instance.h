#pragma once

#include <string>

namespace client {

// A random version-4 UUID: 36 characters, lower-case hex in groups of
// 8-4-4-4-12.
std::string newInstanceId();

// Names the flag files after _instanceUid and deletes both; a missing file
// is no error.
void resetFlagFiles();

}  // namespace client
