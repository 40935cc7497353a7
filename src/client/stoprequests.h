#pragma once

// How the system asks the client to stop: SIGINT and SIGTERM on Linux;
// Ctrl-C, Ctrl-Break, the closing of the console, logoff and shutdown (the
// last two through a hidden window) on Windows, and there the process's
// stop event (processutils::StopProcess).

namespace client {

// Told of each request by its name ("SIGTERM", "Ctrl-C"), on a thread that
// runs none of the client's work. It returns at once; the process ends by
// a later call of its own.
using StopRequestHandler = void (*)(const char* request);

// Hands every stop request from now on to `handler`. Call it before any
// other thread starts: on Linux the signals are blocked in the caller, so
// every thread started later inherits the mask and one thread of its own
// takes them (a child sets its mask back before exec). A signal the client
// was started with ignored (a shell's background job) stays ignored.
void watchStopRequests(StopRequestHandler handler);

}  // namespace client
