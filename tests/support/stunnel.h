#pragma once

// stunnel on 127.0.0.1 and a free port: TLS with the given certificate in
// front of a plain TCP service on another loopback port (an https proxy
// made of a plain one).

#include <chrono>
#include <memory>
#include <string>

#include "support/loopback.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace testsupport {

class Stunnel {
 public:
  Stunnel(const std::string& certificatePem, const std::string& privateKeyPem, int backendPort) : port_(freePort()) {
    writeFile(dir_ / "cert.pem", certificatePem);
    writeFile(dir_ / "key.pem", privateKeyPem);
    writeFile(dir_ / "stunnel.conf", "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" + std::to_string(port_) +
                                         "\nconnect = 127.0.0.1:" + std::to_string(backendPort) + "\ncert = " +
                                         (dir_ / "cert.pem").string() + "\nkey = " + (dir_ / "key.pem").string() + "\n");
    process_ = std::make_unique<Program>(
        Program::Options{{"stunnel", (dir_ / "stunnel.conf").string()}, "/usr/bin/stunnel", {}, {}});
    ready_ = eventually([this] { return accepts(port_); }, std::chrono::seconds(10));
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string log() const { return process_->Stderr(); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Program> process_;
  bool ready_ = false;
};

}  // namespace testsupport
