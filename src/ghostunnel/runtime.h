#pragma once

#include <boost/asio/io_context.hpp>

namespace ghostunnel {

// The io_context every tunnel's sockets live on, run by a pool of as many
// threads as there are cores (at least two), started on first use and kept
// for the life of the process. Callers' own threads (the tunnel's task and
// its callback) never run it, so a callback may block freely.
boost::asio::io_context& ioContext();

}  // namespace ghostunnel
