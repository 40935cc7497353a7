#pragma once

// stunnel on 127.0.0.1 and a free port: TLS with the given certificate in
// front of a plain TCP service on another loopback port (an https proxy
// made of a plain one).

#include <chrono>
#include <memory>
#include <string>

#include "support/loopback.h"
#include "support/program.h"
#include "support/settled_server.h"
#include "support/temp_dir.h"

namespace testsupport {

class Stunnel {
 public:
  Stunnel(const std::string& certificatePem, const std::string& privateKeyPem, int backendPort) {
    writeFile(dir_ / "cert.pem", certificatePem);
    writeFile(dir_ / "key.pem", privateKeyPem);
    // Another port when a parallel test took this one first.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = freePort();
      writeFile(dir_ / "stunnel.conf", "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" + std::to_string(port_) +
                                           "\nconnect = 127.0.0.1:" + std::to_string(backendPort) + "\ncert = " +
                                           (dir_ / "cert.pem").string() + "\nkey = " + (dir_ / "key.pem").string() + "\n");
      process_ = std::make_unique<Program>(
          Program::Options{{"stunnel", (dir_ / "stunnel.conf").string()}, "/usr/bin/stunnel", {}, {}});
      ready_ = settled(*process_, port_);
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string log() const { return process_->Stderr(); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Program> process_;
  bool ready_ = false;
};

}  // namespace testsupport
