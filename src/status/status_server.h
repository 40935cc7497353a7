#pragma once

// A small HTTP/1.1 server for the status pages, on an event loop and a
// thread of its own so nothing it does can hold up the tunnels. It answers
// GET on its routes; any other method gets 405 and any other path 404.
// Requests are bounded in size and time, and so is the number of open
// connections: a slow or hostile client cannot hold its thread or memory.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "status/listen_address.h"

namespace status {

struct Reply {
  unsigned Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
};

// Path (without query) -> what GET on it answers; called on the server's thread.
using Routes = std::map<std::string, std::function<Reply()>, std::less<>>;

// The answer to one request.
Reply answer(const Routes& routes, std::string_view method, std::string_view target);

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
