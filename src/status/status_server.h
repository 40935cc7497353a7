#pragma once

// A small HTTP/1.1 server for the status pages, on an event loop and a
// thread of its own so nothing it does can hold up the tunnels. It answers
// GET on its routes (see routes.h).
// Requests are bounded in size and time, and so is the number of open
// connections: a slow or hostile client cannot hold its thread or memory.

#include <chrono>
#include <memory>

#include "common/error.h"
#include "status/listen_address.h"
#include "status/routes.h"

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
  explicit StatusServer(Routes routes, ServerLimits limits = {});
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  common::Error Listen(const ListenAddress& address);
  unsigned short Port() const;
  // Serves on the calling thread until Stop.
  void Run();
  // From any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace status
