#pragma once

#include <string_view>

// The program's standard input, output and error, as the system numbers
// them. What a missing one means differs by platform, so it sits behind
// this function.

namespace common {

// First thing in main. A program started with a standard stream closed
// would hand that number to the next descriptor it opens (an event loop's,
// a socket): log lines would land there, and children it starts would lose
// the output they are asked for. A closed one is opened on the null device.
void keepStandardStreamsOpen();

// Writes text to standard output byte for byte and at once. What a script
// reads from us (the tunnel id) must end in LF alone on Windows too, where
// the C runtime's text mode would make it CR LF.
void writeStandardOutput(std::string_view text);

}  // namespace common
