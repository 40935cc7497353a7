#include "client/startup.h"

#include <CLI/App.hpp>

#include "asio/descriptors.h"

#include "client/cleanstop.h"
#include "client/commandline.h"
#include "client/commands.h"
#include "client/environmentsecrets.h"
#include "client/instance.h"
#include "client/launcher.h"
#include "client/log_settings.h"
#include "client/serverurl.h"
#include "client/settings.h"
#include "client/validation.h"
#include "common/heap.h"
#include "kelvologging/kelvologging.h"
#include "processutils/processutils.h"

namespace client {

void startup(const std::vector<std::string>& arguments) {
  // First: every thread started later inherits how signals are taken.
  handleStopRequests();
  // Before any descriptor is opened; children inherit it.
  net::raiseDescriptorLimit();
  defineCommandLine(arguments.empty() ? "vantrel-connect" : arguments[0]);
  OS = buildPlatformName();
  parseCommandLine(std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()));
  hideSecretsFromChildren();
  // A start that reports the background copy's verdict has not succeeded
  // when it is stopped.
  if (startCommand->parsed() && backgroundInfo.empty() && !foreground) setStopExitStatus(-1);
  // Bound only where the session is served: a foreground start that hands
  // off would hold the port for nothing.
  const bool serves = startCommand->parsed() && (foreground || !backgroundInfo.empty());
  if (bridgeProxyIp.empty() && serves) _defaultProxyPort = bindInternalProxyPort();
  setUpLogging();
  _tunnelsWaitGroup.SetEnabled(true);
  validateArgs();
  if (KELVO_SERVER_URL.empty()) KELVO_SERVER_URL = developmentServerUrl();
  prependCloudNameToServerUrl();
  kelvologging::SetLogLevel(foreground ? 5 : 4);
  setUpInstance();
  resetFlagFiles();
}

void run(const std::vector<std::string>& /*args*/) {
  _wg.Add(1);
  // The arguments were parsed at start-up; the command is known already.
  if (startCommand->parsed()) {
    // Before any thread starts: they all inherit it.
    processutils::PreferThroughputScheduling();
    common::tuneHeap();
    doStart();
  } else if (stopCommand->parsed()) {
    doStop();
  }
  _wg.Wait();
  kelvologging::Logger::exitNow(0);
}

}  // namespace client
