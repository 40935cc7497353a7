#pragma once

// A small HTTP/1.1 server for the status pages, on one event loop (one of
// the program's, net::programLoops) whose thread it shares with tunnel
// connections: it never blocks there. It answers GET on its routes (see
// routes.h).
// Requests are bounded in size and time, and so is the number of open
// connections: a slow or hostile client cannot hold its thread or memory.

#include <chrono>
#include <memory>

#include "common/error.h"
#include "status/listen_address.h"
#include "status/routes.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace status {

struct ServerLimits {
  std::size_t headerBytes = 8 * 1024;
  std::size_t bodyBytes = 4 * 1024;
  // A whole request must arrive within this, and a reply leave within it.
  std::chrono::milliseconds requestTime{10'000};
  int connections = 16;  // more are closed as soon as they are accepted
};

class StatusServer {
 public:
  // Listens and serves on `loop`, which outlives the server's connections.
  StatusServer(boost::asio::io_context& loop, Routes routes, ServerLimits limits = {});
  // Stops.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  common::Error Listen(const ListenAddress& address);
  unsigned short Port() const;
  // Serves on the loop from now on, until Stop; returns at once.
  void Start();
  // From any thread: soon after, no new connection is taken and those being
  // served are closed.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace status
