/*
 * Keeps one process-wide logger pointer without owning it, so a logger set here must outlive its
 * use by the tunnels.
 */
#include "ssh/tunnel_log.h"

#include <atomic>

#include "kelvologging/kelvologging.h"

namespace reversessh {
namespace {

std::atomic<kelvologging::Logger*> _log{nullptr};

}  // namespace

void setTunnelLogger(kelvologging::Logger& logger) { _log.store(&logger); }

kelvologging::Logger& sshLog() {
  kelvologging::Logger* logger = _log.load();
  return logger != nullptr ? *logger : kelvologging::GetLogger();
}

}  // namespace reversessh
