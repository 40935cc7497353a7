#pragma once

// A microsocks SOCKS5 server on 127.0.0.1 and a free port that admits one
// user and password (RFC 1929) and nobody without them.

#include <chrono>
#include <memory>
#include <string>

#include "support/loopback.h"
#include "support/program.h"

namespace testsupport {

class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& password) : port_(freePort()) {
    process_ = std::make_unique<Program>(Program::Options{
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password}, "/usr/bin/microsocks", {}, {}});
    ready_ = eventually([this] { return accepts(port_); }, std::chrono::seconds(10));
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // What it said of each connection ("client[5] 127.0.0.1: connected to ...").
  std::string log() const { return process_->Stdout() + process_->Stderr(); }

 private:
  int port_;
  std::unique_ptr<Program> process_;
  bool ready_ = false;
};

}  // namespace testsupport
