#pragma once

// A dev cloud inside the test process (session service and node servers
// with real credentials, every switch at hand), the vantrel-connect binary
// run against it in a folder of its own, and the two ends of a device
// request: a web server on the user's side and a device that uses a node's
// forwarded port as its HTTP proxy.

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devcloud/credentials/credentials.h"
#include "devcloud/node/node_server.h"
#include "devcloud/service/session_service.h"
#include "support/program.h"
#include "support/tcp_peers.h"
#include "support/temp_dir.h"

namespace sessiontest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every wait of these tests: long enough for a loaded machine, short enough
// that a hang fails the test rather than the run.
inline constexpr auto kPatience = std::chrono::milliseconds(30s);

// Processes other than `started` whose working folder is `folder`: the
// background copies a client started there left running.
inline std::vector<pid_t> processesWorkingIn(const fs::path& folder, pid_t started) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::error_code ignored;
    if (pid != started && fs::read_symlink(entry.path() / "cwd", ignored) == folder) pids.push_back(pid);
  }
  return pids;
}

class SessionCloud {
 public:
  explicit SessionCloud(int nodeCount) {
    auto authority = devcloud::CertificateAuthority::Create("session test CA");
    const devcloud::Identity nodeIdentity = authority.IssueServer("localhost", {"localhost"}, {"127.0.0.1"});
    const devcloud::Identity clientIdentity = authority.IssueClient("vantrel-connect");
    sshKey_ = devcloud::MakeSshKey();

    devcloud::TunnelPlan plan;
    plan.sshPrivateKeyPem = sshKey_.privateKeyPem;
    plan.keystore = devcloud::Pkcs12Keystore(clientIdentity, authority.CertificatePem());
    plan.rootCaPem = authority.CertificatePem();
    for (int i = 0; i < nodeCount; ++i) {
      devcloud::NodeOptions options;
      options.certificatePem = nodeIdentity.certificatePem;
      options.privateKeyPem = nodeIdentity.privateKeyPem;
      options.clientCaPem = authority.CertificatePem();
      auto& node = nodes.emplace_back(std::make_unique<devcloud::NodeServer>(options));
      plan.nodeAddresses.push_back(address(*node, node->Start(0)));
    }
    service = std::make_unique<devcloud::SessionService>(std::vector{plan}, [this](std::string tunnelId) {
      std::erase(tunnelId, '-');
      for (auto& node : nodes) node->Authorize(tunnelId, sshKey_.publicKeyOpenSsh);
    });
    service->Start(0);
  }
  // The service's thread calls back into the nodes and the key: it stops first.
  ~SessionCloud() { service.reset(); }
  SessionCloud(const SessionCloud&) = delete;
  SessionCloud& operator=(const SessionCloud&) = delete;

  static std::string address(const devcloud::NodeServer&, std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
  }
  std::string nodeAddress(int i) const { return address(*nodes[i], nodes[i]->Port()); }
  std::string serviceUrl() const { return "http://localhost:" + std::to_string(service->Port()); }

  // The bodies of the status reports received so far, oldest first.
  std::vector<std::string> statusReports() const {
    std::vector<std::string> bodies;
    for (const auto& request : service->Requests()) {
      if (request.target == "/client/session/status") bodies.push_back(request.body);
    }
    return bodies;
  }

  std::vector<std::unique_ptr<devcloud::NodeServer>> nodes;
  std::unique_ptr<devcloud::SessionService> service;

 private:
  devcloud::SshKeyPair sshKey_;
};

// The client started in a fresh folder against the cloud. Foreground runs
// log at debug level, which the checks below read.
class Client {
 public:
  // shellFirst: shell commands that run before the client takes the
  // shell's place ("ulimit -n 256"); the client's argument 0 is then its path.
  Client(const SessionCloud& cloud, std::vector<std::string> flags, fs::path program = {},
         std::string imageName = "vantrel-connect", const std::string& shellFirst = {}) {
    std::vector<std::string> arguments{imageName, "start", "-c", "localhost", "-s", "test-token"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    if (program.empty()) program = testsupport::buildPath("src/client/vantrel-connect");
    if (!shellFirst.empty()) {
      program = fs::absolute(program);  // the shell runs in the client's folder
      arguments[0] = program.string();
      arguments.insert(arguments.begin(), {"sh", "-c", shellFirst + " && exec \"$0\" \"$@\""});
      program = "/bin/sh";
    }
    process = std::make_unique<testsupport::Program>(testsupport::Program::Options{
        arguments, program, {{"VANTREL_DEV_SERVICE_URL", cloud.serviceUrl()}}, dir.path()});
  }
  ~Client() { killCopies(); }

  std::string log() const { return process->Stderr(); }
  bool logShows(const std::string& text, std::chrono::milliseconds limit = kPatience) {
    return testsupport::eventually([&] { return log().find(text) != std::string::npos || !process->Running(); },
                                   limit) &&
           log().find(text) != std::string::npos;
  }

  // The flag files and the hand-off file left in the client's folder.
  std::set<std::string> leftFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".success") || name.ends_with(".error") || name == ".backgroundInfo") {
        names.insert(name.substr(name.rfind('.')));
      }
    }
    return names;
  }

  // The node ports the client asked to forward, from its debug log.
  std::vector<int> forwardedPorts() const {
    std::vector<int> ports;
    const std::string text = log();
    static const std::regex forwarding("forwarding remote port (\\d+) to");
    for (std::sregex_iterator it(text.begin(), text.end(), forwarding), end; it != end; ++it) {
      ports.push_back(std::stoi((*it)[1]));
    }
    return ports;
  }

  // Processes other than the one started here whose working folder is ours:
  // the background copies.
  std::vector<pid_t> copies() const {
    return processesWorkingIn(dir.path(), process->pid());
  }

  void killCopies() const {
    for (pid_t pid : copies()) ::kill(pid, SIGKILL);
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Program> process;
};

// A web server on the user's side: answers GET /payload with `payload` and
// any other request with the body it received, then closes.
class WebServer {
 public:
  explicit WebServer(std::string payload) : payload_(std::move(payload)) {
    listener_ = testsupport::listenOnLoopback(port_);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~WebServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    // Connections end when their peers go; the proxy closes them at the latest.
    testsupport::eventually([this] { return active_ == 0; }, kPatience);
  }
  std::uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      ++active_;
      std::thread([this, fd] {
        serve(fd);
        ::close(fd);
        --active_;
      }).detach();
    }
  }

  void serve(int fd) {
    std::string request;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    while (true) {
      if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
        static const std::regex length("[Cc]ontent-[Ll]ength: *(\\d+)");
        std::smatch match;
        const std::string head = request.substr(0, headEnd);
        if (std::regex_search(head, match, length)) wanted = std::stoul(match[1]);
      }
      if (headEnd != std::string::npos && request.size() >= headEnd + 4 + wanted) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const bool get = request.starts_with("GET /payload ");
    const std::string body = get ? payload_ : request.substr(headEnd + 4, wanted);
    testsupport::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  std::string payload_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<int> active_{0};
};

struct Answer {
  std::string head;  // status line and fields
  std::string body;
};

// A device sends one request through the node's forwarded port as its HTTP
// proxy and reads the answer until the connection closes.
inline std::optional<Answer> deviceRequest(int nodePort, const std::string& request, std::size_t expected) {
  const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(nodePort));
  if (fd < 0) return std::nullopt;
  testsupport::sendAll(fd, request);
  const std::string raw = testsupport::receiveUpTo(fd, expected + 4096, 10s);
  ::close(fd);
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  return Answer{raw.substr(0, headEnd), raw.substr(headEnd + 4)};
}

inline std::optional<Answer> deviceGet(int nodePort, std::uint16_t webPort, std::size_t expected) {
  const std::string host = "127.0.0.1:" + std::to_string(webPort);
  return deviceRequest(nodePort,
                       "GET http://" + host + "/payload HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                       expected);
}

inline std::optional<Answer> devicePost(int nodePort, std::uint16_t webPort, const std::string& body) {
  const std::string host = "127.0.0.1:" + std::to_string(webPort);
  return deviceRequest(nodePort,
                       "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body,
                       body.size());
}

// CONNECT through the node's port to a target, then bytes both ways: what
// comes back from an echo server, or none when the tunnel did not open.
inline std::optional<std::string> deviceConnectEcho(int nodePort, std::uint16_t targetPort, const std::string& data) {
  const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(nodePort));
  if (fd < 0) return std::nullopt;
  const std::string target = "127.0.0.1:" + std::to_string(targetPort);
  testsupport::sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  std::optional<std::string> echoed;
  if (head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200")) {
    std::thread writer([fd, &data] { testsupport::sendAll(fd, data); });
    echoed = testsupport::receiveUpTo(fd, data.size(), 10s);
    writer.join();
  }
  ::close(fd);
  return echoed;
}

// The node port of a one-node session, once the channel is up.
inline int nodePort(Client& client) {
  if (!client.logShows("Total up: 1 / 1")) return 0;
  const std::vector<int> ports = client.forwardedPorts();
  return ports.size() == 1 ? ports[0] : 0;
}

}  // namespace sessiontest
