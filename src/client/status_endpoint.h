#pragma once

namespace client {

// With --status-address: serves /ready, /status and /metrics on that
// address on a thread of its own for the life of the process. An address
// that cannot be bound ends the process with a critical record.
void serveStatusEndpoint();

}  // namespace client
