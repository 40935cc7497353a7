// start and stop until the session code is in this build: the instance id is
// set, and both commands end with a clear message and status 1.

#include "client/commands.h"
#include "client/instance.h"
#include "client/settings.h"
#include "kelvologging/logger.h"

namespace client {

void setUpInstance() { _instanceUid = backgroundInfo.empty() ? newInstanceId() : uid; }

void doStart() {
  _log->Error("start is not available in this build yet");
  kelvologging::Logger::exitNow(1);
}

void doStop() {
  _log->Error("stop is not available in this build yet");
  kelvologging::Logger::exitNow(1);
}

}  // namespace client
