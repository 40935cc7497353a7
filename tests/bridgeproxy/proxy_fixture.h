#pragma once

// The proxy served in-process on a free loopback port, its log going to a
// file of the test's own.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridgeproxy/http_server.h"
#include "bridgeproxy/proxy_server.h"
#include "kelvologging/logger.h"
#include "support/temp_dir.h"

namespace peers {

struct ProxyOptions {
  bool verbose = true;
  bool logging = true;
  int threads = 2;  // event loops (one thread each)
  bridgeproxy::ConnectionDeadlines deadlines = {};
  // Environment seen while the server is built (it reads it then).
  std::map<std::string, std::string> env;
};

class RunningProxy {
 public:
  // setUp changes the server before it serves.
  explicit RunningProxy(ProxyOptions options = {}, const std::function<void(bridgeproxy::ProxyHttpServer&)>& setUp = {}) {
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* value = std::getenv(name);
      saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    proxy_ = bridgeproxy::NewProxyHttpServer();
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    logFd_ = ::open((dir_ / "proxy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    logger_ = std::make_unique<kelvologging::Logger>(logFd_);
    if (setUp) setUp(*proxy_);
    proxy_->Verbose = options.verbose;
    if (options.logging) proxy_->Logger = logger_.get();
    server_ = std::make_unique<bridgeproxy::HttpServer>(*proxy_, options.threads, options.deadlines);
    error_ = server_->Listen("127.0.0.1:0");
    thread_ = std::thread([this] { server_->Serve(); });
  }

  ~RunningProxy() {
    server_->Stop();
    thread_.join();
    server_.reset();
    ::close(logFd_);
  }

  int port() const { return server_->Port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string log() const { return testsupport::readFile(dir_ / "proxy.log"); }
  const common::Error& listenError() const { return error_; }
  bridgeproxy::ProxyHttpServer& server() { return *proxy_; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<bridgeproxy::ProxyHttpServer> proxy_;
  int logFd_ = -1;
  std::unique_ptr<kelvologging::Logger> logger_;
  std::unique_ptr<bridgeproxy::HttpServer> server_;
  common::Error error_;
  std::thread thread_;
};

}  // namespace peers
