#pragma once

// Ending the running clients of this machine, how the process asks to be
// scheduled, and what the programs it starts inherit.

#include <string>
#include <string_view>
#include <vector>

namespace processutils {

// Ends the other running copies of this program of the current user, never
// the calling process itself, however they were started (a link or alias of
// another name): every process of this user that runs this process's own
// executable file. Another install's file of the same name is not ours. On
// Windows `name` (argument 0) gives the image name (imageName) that decides
// only when the system cannot tell our own file; Linux does not need it.
// Each copy is asked first (SIGTERM; on Windows its stop event), so it can
// end its session on the service, and forced (SIGKILL, TerminateProcess)
// when it still runs 5 s later; on Windows a process without the event
// cannot be asked and is forced at once.
// Failures are not reported: stopping is best effort.
void KillProcess(const std::string& name);

// Ends the one process `pid` of the current user as KillProcess ends each
// copy: asked first (SIGTERM; on Windows its stop event), forced when it
// still runs 5 s later.
// Returns once it has ended (or after a bounded wait for a process stuck in
// the kernel): true when it ended on the request, false when it had to be
// forced or was not there to ask.
bool StopProcess(long pid);

// Asks for the calling thread, and the threads it starts afterwards, to be
// scheduled for throughput rather than wake-up latency. On Linux this is
// SCHED_BATCH: a thread woken by a socket write does not preempt the writer,
// so the stages of a relay hand over large batches instead of taking turns
// on one core at every packet. Elsewhere, and when refused, nothing changes.
void PreferThroughputScheduling();

// Sets a variable of this process's environment, which the programs it
// starts inherit. Only while no other thread reads the environment.
void SetEnvironmentValue(const std::string& name, const std::string& value);

// The Windows image name: the last "\"-separated piece of `name`, with
// ".exe" appended unless it already ends so (case-sensitive).
std::string imageName(std::string_view name);

// The Linux image name: the last "/"-separated piece of `name`.
std::string linuxImageName(std::string_view name);

// One argument quoted for a Windows command line so that the C run-time's
// parser (CommandLineToArgvW) gives it back unchanged: wrapped in quotes
// when it is empty or holds a blank, tab or quote; quotes and the
// backslashes before them escaped.
std::string quoteWindowsArgument(std::string_view argument);

// The arguments quoted one by one and joined by single blanks.
std::string windowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace processutils
