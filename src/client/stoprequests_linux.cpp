#include <pthread.h>
#include <signal.h>

#include <thread>

#include "client/stoprequests.h"

namespace client {

void watchStopRequests(StopRequestHandler handler) {
  sigset_t requests;
  sigemptyset(&requests);
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&requests, signal);
  }
  pthread_sigmask(SIG_BLOCK, &requests, nullptr);
  std::thread([requests, handler] {
    for (;;) {
      int signal = 0;
      if (sigwait(&requests, &signal) == 0) handler(signal == SIGINT ? "SIGINT" : "SIGTERM");
    }
  }).detach();
}

}  // namespace client
