#pragma once

// A microsocks SOCKS5 server on 127.0.0.1 and a free port that admits one
// user and password (RFC 1929) and nobody without them.

#include <chrono>
#include <memory>
#include <string>

#include "support/loopback.h"
#include "support/program.h"
#include "support/settled_server.h"

namespace testsupport {

class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& password) {
    // A port free a moment ago may be taken by a parallel test first:
    // microsocks then ends at once, and another port is tried.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = freePort();
      process_ = std::make_unique<Program>(Program::Options{
          {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password}, "/usr/bin/microsocks",
          {}, {}});
      ready_ = settled(*process_, port_);
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // What it said of each connection ("client[5] 127.0.0.1: connected to ...").
  std::string log() const { return process_->Stdout() + process_->Stderr(); }

 private:
  int port_ = 0;
  std::unique_ptr<Program> process_;
  bool ready_ = false;
};

}  // namespace testsupport
