#include <CLI/App.hpp>

#include "client/commands.h"
#include "client/settings.h"
#include "kelvologging/logger.h"
#include "processutils/processutils.h"

namespace client {

void doStop() {
  // The program as the user invoked it, without "./" anywhere.
  std::string name = app->get_name();
  for (auto at = name.find("./"); at != std::string::npos; at = name.find("./", at)) name.erase(at, 2);
  processutils::KillProcess(name);
  _log->Info("Vantrel Connect session terminated!");
  kelvologging::Logger::exitNow(0);
}

}  // namespace client
