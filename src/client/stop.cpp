#include <CLI/App.hpp>

#include "client/commands.h"
#include "client/session_record.h"
#include "client/settings.h"
#include "kelvologging/logger.h"
#include "kelvologging/outside_text.h"
#include "processutils/processutils.h"

namespace client {

namespace {

// Ends the one client serving the session, as the plain stop ends each.
[[noreturn]] void stopSession(const std::string& tunnelId) {
  const auto pid = servingProcess(tunnelId);
  if (!pid) _log->Fatal("No running Vantrel Connect client serves session " + kelvologging::escapeControls(tunnelId));
  processutils::StopProcess(*pid);
  _log->Info("Vantrel Connect session terminated!");
  kelvologging::Logger::exitNow(0);
}

}  // namespace

void doStop() {
  // Given empty (a script's id of a start that failed) it still names one
  // session: ending every client instead would end other jobs' too.
  if (stopCommand->count("--tunnelid") > 0) stopSession(stopTunnelId);
  // The program as the user invoked it, without "./" anywhere.
  std::string name = app->get_name();
  for (auto at = name.find("./"); at != std::string::npos; at = name.find("./", at)) name.erase(at, 2);
  processutils::KillProcess(name);
  _log->Info("Vantrel Connect session terminated!");
  kelvologging::Logger::exitNow(0);
}

}  // namespace client
