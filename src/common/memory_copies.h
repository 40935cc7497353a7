#pragma once

// How the C library copies memory, set for a process that copies every
// byte a device moves several times over. What can be set differs by
// platform, so it sits behind this function.

namespace common {

// First thing in main, before any thread starts. Where the C library's
// copies are slower than they need be on this processor and only a
// setting read at program start changes that, the program is started
// again in place (same process, same arguments) with that setting; this
// call then does not return. Returns when there is nothing to change, or
// when starting again failed.
void tuneMemoryCopies(char** argv);

}  // namespace common
