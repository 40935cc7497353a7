#pragma once

// A reverse tunnel run against a real node server of the dev cloud (SSH over
// plain TCP on 127.0.0.1), with its callbacks recorded and its log lines
// written to a file the test reads.

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devcloud/credentials/credentials.h"
#include "devcloud/node/node_server.h"
#include "kelvologging/logger.h"
#include "ssh/reversessh.h"
#include "support/loopback.h"
#include "support/tcp_peers.h"
#include "support/temp_dir.h"

namespace sshtest {

using namespace std::chrono_literals;

struct Outcome {
  bool result;
  common::Error err;
};

// Runs Start on a thread of its own and records every callback.
class TunnelRun {
 public:
  explicit TunnelRun(reversessh::SSHtunnel tunnel) : tunnel_(std::move(tunnel)) {}
  ~TunnelRun() { Join(); }

  // `during` runs inside each callback, before it returns.
  void Start(kelvologging::Logger& logger, std::function<void(bool)> during = {}) {
    thread_ = std::thread([this, &logger, during] {
      tunnel_.Start(
          [this, during](bool result, reversessh::SSHtunnel&, common::Error err) {
            if (during) during(result);
            std::lock_guard guard(lock_);
            outcomes_.push_back({result, std::move(err)});
            changed_.notify_all();
          },
          logger);
    });
  }

  // The outcomes once there are at least `count` of them, within the timeout.
  std::optional<std::vector<Outcome>> WaitFor(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, timeout, [&] { return outcomes_.size() >= count; })) return std::nullopt;
    return outcomes_;
  }

  std::vector<Outcome> Outcomes() {
    std::lock_guard guard(lock_);
    return outcomes_;
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  reversessh::SSHtunnel tunnel_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

// A node that accepts the login "tunnel" with a fresh RSA key, and a logger
// whose lines land in a file.
class NodeFixture {
 public:
  NodeFixture() : key(devcloud::MakeSshKey()) {
    devcloud::NodeOptions options;
    options.plainTcp = true;
    options.authorized = {{"tunnel", key.publicKeyOpenSsh}};
    node = std::make_unique<devcloud::NodeServer>(options);
    nodePort = node->Start();
    logFd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logger = std::make_unique<kelvologging::Logger>(logFd);
  }
  ~NodeFixture() {
    node->Stop();
    ::close(logFd);
  }

  // A tunnel from the node's port `remotePort` to 127.0.0.1:localPort.
  reversessh::SSHtunnel Tunnel(int localPort, int remotePort, const std::string& privateKey) const {
    reversessh::SSHtunnel tunnel;
    tunnel.Local = {"localhost", localPort};
    tunnel.Server = {"localhost", nodePort};
    tunnel.Remote = {"localhost", remotePort};
    tunnel.Channel.TargetAddress = "node.test:" + std::to_string(nodePort);
    tunnel.Channel.ListenPort = std::to_string(nodePort);
    tunnel.Channel.RemoteTunnelPort = std::to_string(remotePort);
    tunnel.Config.User = "tunnel";
    if (auto method = reversessh::PublicKeyFile(privateKey)) tunnel.Config.Auth.push_back(*method);
    tunnel.Config.HostKey = reversessh::InsecureIgnoreHostKey();
    return tunnel;
  }
  reversessh::SSHtunnel Tunnel(int localPort, int remotePort) const {
    return Tunnel(localPort, remotePort, key.privateKeyPem);
  }

  std::string Log() const { return testsupport::readFile(dir / "log"); }

  testsupport::TempDir dir;
  devcloud::SshKeyPair key;
  std::unique_ptr<devcloud::NodeServer> node;
  uint16_t nodePort = 0;
  int logFd = -1;
  std::unique_ptr<kelvologging::Logger> logger;
};

// A port nothing listens on, kept from other test processes.
inline int unusedPort() { return testsupport::freePort(); }

// Lines of the log that contain the text.
inline std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

}  // namespace sshtest
