#pragma once

namespace client {

// --pidfile: the process that serves the session (the background copy, or
// the one started with the foreground flag) writes its process id there,
// whole, and removes it on every exit it sees (a clean stop among them),
// unless another client has written its own id there since. The process
// that only hands the session to its copy checks that the file can be
// written, before a session is opened. A file that cannot be written ends
// the start with a critical line (status 1).
void setUpPidFile(bool servesTheSession);

}  // namespace client
