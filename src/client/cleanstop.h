#pragma once

// The client's answer to the system's stop requests (stoprequests.h): the
// first ends the session the process runs, with the service too, and the
// process within 3 s; a second ends the process at once.

#include <functional>

namespace client {

// Who ends the session when this process is asked to stop.
enum class SessionHolder {
  None,         // no session yet: nothing to end
  Starting,     // the service is asked for one: a stop waits for its answer
  ThisProcess,  // this process holds the session: it ends it on the service
  Copy,         // the background copy runs it: this process only stops waiting
};
// Once a stop is under way the calling thread goes no further: the stop
// ends the session and the process, and nothing may start on the session
// meanwhile.
void setSessionHolder(SessionHolder holder);

// Starts the background copy and gives it the session, unless a stop is
// under way: then the stop ends the session and no copy is started.
void handOffSession(const std::function<void()>& startCopy);

// The exit status of a stop: 0, or -1 in the process the user started
// without the foreground flag, whose success is the printed tunnel id.
void setStopExitStatus(int status);

// Takes the system's stop requests from here on. Before any other thread
// starts (see watchStopRequests).
void handleStopRequests();

}  // namespace client
