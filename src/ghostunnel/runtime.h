#pragma once

#include <boost/asio/io_context.hpp>

namespace ghostunnel {

// The io_context of the tunnels' listeners and timers, run by a thread of
// its own, started on first use and kept for the life of the process.
// Callers' own threads (the tunnel's task and its callback) never run it,
// so a callback may block freely.
boost::asio::io_context& ioContext();

// The io_context for one more tunnel connection: one of a pool of as many
// loops as there are cores (at most eight), each run by a thread of its
// own, taken in turn. A connection's TLS work in both directions stays on its loop, and
// the connections of several channels are carried by several cores.
boost::asio::io_context& connectionContext();

}  // namespace ghostunnel
