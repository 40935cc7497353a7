#pragma once

// The Linux side of stopping: the running copies of a program are found by
// their executable file, not by a name.

#include <filesystem>

namespace processutils {

// Ends (SIGKILL) every process of the current user other than the caller
// whose executable is `executable`: the same file however it was started (a
// symlink, another name, a relative path, a hard link), or the file that
// was at that path when it started and has since been replaced or removed.
void killProcessesRunning(const std::filesystem::path& executable);

}  // namespace processutils
