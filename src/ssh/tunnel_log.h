#pragma once

namespace kelvologging {
class Logger;
}

namespace reversessh {

// The logger of every reverse tunnel: each Start sets it (all callers pass
// the program logger); until then the program logger.
void setTunnelLogger(kelvologging::Logger& logger);
kelvologging::Logger& sshLog();

}  // namespace reversessh
