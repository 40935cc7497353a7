#include <pthread.h>
#include <signal.h>

#include <thread>

#include "client/stoprequests.h"

namespace client {

void watchStopRequests(StopRequestHandler handler) {
  sigset_t requests;
  sigemptyset(&requests);
  // SIGHUP: the terminal of a foreground client closed, as a closed console
  // on Windows. The background copy runs in a session of its own and never
  // gets it from a terminal.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&requests, signal);
  }
  pthread_sigmask(SIG_BLOCK, &requests, nullptr);
  std::thread([requests, handler] {
    for (;;) {
      int signal = 0;
      if (sigwait(&requests, &signal) != 0) continue;
      handler(signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM");
    }
  }).detach();
}

}  // namespace client
