#include <windows.h>

#include "client/stoprequests.h"

namespace client {

namespace {

StopRequestHandler stopHandler = nullptr;

// Runs on a thread the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  const char* request = nullptr;
  switch (event) {
    case CTRL_C_EVENT:
      request = "Ctrl-C";
      break;
    case CTRL_BREAK_EVENT:
      request = "Ctrl-Break";
      break;
    case CTRL_CLOSE_EVENT:
      request = "console close";
      break;
    case CTRL_LOGOFF_EVENT:
      request = "logoff";
      break;
    case CTRL_SHUTDOWN_EVENT:
      request = "shutdown";
      break;
    default:
      return FALSE;
  }
  stopHandler(request);
  // After these the system ends the process as soon as the handler
  // returns: the stop, which ends the process itself, gets the seconds the
  // system allows.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void watchStopRequests(StopRequestHandler handler) {
  stopHandler = handler;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace client
