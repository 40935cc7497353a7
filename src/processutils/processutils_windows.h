#pragma once

// The Windows side of stopping: a client has no console to take a Ctrl-C
// once it runs in the background, so it is asked through a named event of
// its own.

#include <string>

namespace processutils {

// The event a client of ours waits on for a stop request: one per process,
// in the logon session's namespace, so only the user's own processes see it.
std::wstring stopRequestEventName(unsigned long pid);

}  // namespace processutils
