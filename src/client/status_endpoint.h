#pragma once

#include <optional>

#include "asio/host_port.h"

namespace client {

// With --status-address: serves /ready, /status and /metrics on that
// address on a thread of its own for the life of the process. An address
// that cannot be bound ends the process with a critical record.
void serveStatusEndpoint();
// Where it listens once served; none without --status-address.
std::optional<net::HostPort> servedStatusEndpoint();

// With --status-address: ends the process with the same record when the
// address cannot be bound now, before a session is opened on the service
// that the failure would leave open. The address is released again: the
// process that runs the tunnels binds it for good.
void checkStatusEndpointAddress();

}  // namespace client
