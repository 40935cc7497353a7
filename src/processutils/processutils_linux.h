#pragma once

// The Linux side of stopping: the running copies of a program are found by
// their executable file, not by a name.

#include <chrono>
#include <filesystem>

namespace processutils {

// Ends every process of the current user other than the caller whose
// executable is `executable`: the same file however it was started (a
// symlink, another name, a relative path, a hard link), or the file that
// was at that path when it started and has since been replaced or removed.
// Each is asked first (SIGTERM), so a client can end its session; those
// still running after `grace` are forced (SIGKILL). Returns once they have
// ended, or after a bounded wait for processes stuck in the kernel.
void stopProcessesRunning(const std::filesystem::path& executable, std::chrono::milliseconds grace);

// StopProcess with the grace as a parameter.
bool stopProcess(long pid, std::chrono::milliseconds grace);

}  // namespace processutils
