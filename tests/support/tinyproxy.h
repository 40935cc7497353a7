#pragma once

// A tinyproxy on 127.0.0.1 and a free port, with Basic authentication,
// started for one test and stopped with it. Its log shows what went
// through it.

#include <chrono>
#include <string>

#include "support/program.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace testsupport {

class Tinyproxy {
 public:
  Tinyproxy(const std::string& user, const std::string& password) : port_(freePort()) {
    writeFile(dir_ / "tinyproxy.conf",
              "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
              "LogLevel Info\nLogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\n" +
              "BasicAuth " + user + " " + password + "\n");
    process_ = std::make_unique<Program>(Program::Options{
        {"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, "/usr/bin/tinyproxy", {}, {}});
    ready_ = eventually([this] { return accepts(port_); }, std::chrono::seconds(10));
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string log() const { return readFile(dir_ / "tinyproxy.log"); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Program> process_;
  bool ready_ = false;
};

}  // namespace testsupport
