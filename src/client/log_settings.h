#pragma once

namespace client {

// Reads --log-format and --log-level, then sets up the logger's back ends
// (--logfile) in that format, so that every line of the run has it. A value
// that does not read ends the start with a critical line (status 1).
void setUpLogging();

}  // namespace client
