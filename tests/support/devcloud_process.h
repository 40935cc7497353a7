#pragma once

// The vantrel-devcloud program of the build, run for one test on a free
// port and stopped with it, with helpers to read what it received and to
// switch its behaviour.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devcloud/service/session_service.h"
#include "support/program.h"
#include "support/loopback.h"

namespace testsupport {

class DevCloud {
 public:
  explicit DevCloud(std::vector<std::string> flags = {}) {
    std::vector<std::string> arguments{"vantrel-devcloud", "--port", "0"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    process_ = std::make_unique<Program>(
        Program::Options{arguments, buildPath("devcloud/vantrel-devcloud"), {}, {}});
    if (auto line = process_->FirstLine(std::chrono::seconds(30))) {
      // "vantrel-devcloud: session service on http://localhost:<port>"
      url_ = line->substr(line->find("http://"));
      port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    }
  }

  bool ready() const { return port_ != 0; }
  int port() const { return port_; }
  // "http://localhost:<port>": the form the client's development build takes.
  const std::string& url() const { return url_; }

  std::vector<devcloud::RecordedRequest> requests() const {
    return devcloud::requestsFromJson(httpRequest("GET", "http://127.0.0.1:" + std::to_string(port_) + "/devcloud/requests").body);
  }

  // e.g. behave("start=refuse") or behave("ping=dead")
  bool behave(const std::string& query) const {
    return httpRequest("POST", "http://127.0.0.1:" + std::to_string(port_) + "/devcloud/behaviour?" + query).status == 200;
  }

  Program& process() { return *process_; }

 private:
  std::unique_ptr<Program> process_;
  std::string url_;
  int port_ = 0;
};

}  // namespace testsupport
