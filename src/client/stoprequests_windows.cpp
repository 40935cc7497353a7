#include <windows.h>

#include <string>
#include <thread>

#include "client/stoprequests.h"
#include "processutils/processutils_windows.h"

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
  // A background copy has no console: the stop command and the start that
  // launched it ask through this process's stop event. Auto-reset, so a
  // second request is a second stop, as a second Ctrl-C is.
  const std::wstring name = processutils::stopRequestEventName(GetCurrentProcessId());
  HANDLE requests = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (requests == nullptr) return;
  std::thread([requests] {
    while (WaitForSingleObject(requests, INFINITE) == WAIT_OBJECT_0) stopHandler("stop request");
  }).detach();
}

}  // namespace client
