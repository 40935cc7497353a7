#pragma once

namespace client {

// A TCP port that was free on 127.0.0.1 a moment ago. The port is not held:
// another process may take it before the caller binds it. When no port can
// be had, the process ends with status 2.
int getFreePort();

}  // namespace client
