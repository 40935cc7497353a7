#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "client/stoprequests.h"
#include "processutils/processutils_windows.h"

namespace client {

namespace {

StopRequestHandler stopHandler = nullptr;

// The end of the user's session or of the system, from the console or from
// the window below: told once, then this thread waits, as the system ends
// the process when its handler returns; the stop ends it itself within the
// seconds the system allows.
[[noreturn]] void onSessionEnd(const char* request) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) stopHandler(request);
  Sleep(INFINITE);
  std::abort();  // never reached
}

// Runs on a thread the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      stopHandler("Ctrl-C");
      return TRUE;
    case CTRL_BREAK_EVENT:
      stopHandler("Ctrl-Break");
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The system ends the process as soon as this returns.
      stopHandler("console close");
      Sleep(INFINITE);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      onSessionEnd("logoff");
    case CTRL_SHUTDOWN_EVENT:
      onSessionEnd("shutdown");
    default:
      return FALSE;
  }
}

// A program that loads user32.dll (this one does) no longer gets logoff and
// shutdown in its console handler, and the background copy has no console:
// both come as messages to the top-level windows of the process. (A
// message-only window gets no broadcasts.)
LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // the session may end; the stop follows with WM_ENDSESSION
    case WM_ENDSESSION:
      if (wParam != FALSE) onSessionEnd((lParam & ENDSESSION_LOGOFF) != 0 ? "logoff" : "shutdown");
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// The hidden window and its message loop, on a thread of their own. The
// caller waits until the window is made (or could not be): a process that
// ends soon after (help, an error) then never ends while the thread is
// still asking the system for its window.
void watchSessionEnd() {
  std::promise<void> made;
  std::future<void> madeNow = made.get_future();
  std::thread([made = std::move(made)]() mutable {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = onWindowMessage;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"VantrelConnectSessionEnd";
    HWND window = nullptr;
    if (RegisterClassW(&windowClass) != 0) {
      window = CreateWindowExW(0, windowClass.lpszClassName, L"Vantrel Connect", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                               nullptr, windowClass.hInstance, nullptr);
    }
    made.set_value();
    if (window == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }).detach();
  madeNow.wait_for(std::chrono::seconds(2));
}

}  // namespace

void watchStopRequests(StopRequestHandler handler) {
  stopHandler = handler;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  watchSessionEnd();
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
