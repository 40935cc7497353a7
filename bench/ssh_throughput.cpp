// Throughput of one large transfer through a channel's data path, against a
// dev cloud node (TLS with client certificate, SSH inside) in this process:
//   ours     the TLS client tunnel + the reverse SSH tunnel of the client
//   openssh  stunnel (client mode) + OpenSSH's `ssh -R`
// "up" sends from a device on the node's forwarded port to the local
// endpoint (node -> client inside SSH); "down" the other way.
//
// --rtt-ms N puts a delay line (N/2 ms each way, in user space) between the
// client side and the node, to show the effect of the SSH windows.
//
//   ssh_throughput --mode ours|openssh --direction up|down --mib N [--rtt-ms N]
// prints one line: mode direction MiB rtt seconds MiB/s

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "components/base64.h"
#include "devcloud/credentials/credentials.h"
#include "devcloud/node/node_server.h"
#include "ghostunnel/tunnel.h"
#include "kelvologging/kelvologging.h"
#include "ssh/reversessh.h"
#include "support/child_process.h"
#include "support/tcp_peers.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 256 * 1024;

int unusedPort() {
  uint16_t port = 0;
  ::close(testsupport::listenOnLoopback(port));
  return port;
}

// Streams `total` bytes into fd; returns false on a write error.
bool sendBytes(int fd, std::size_t total) {
  const std::string chunk = testsupport::randomBytes(kChunk);
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(kChunk, total - sent);
    if (!testsupport::sendAll(fd, chunk.substr(0, n))) return false;
    sent += n;
  }
  return true;
}

// Reads until `total` bytes or end of stream; returns what arrived.
std::size_t drainBytes(int fd, std::size_t total) {
  std::string buffer(kChunk, '\0');
  std::size_t received = 0;
  while (received < total) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  return received;
}

// Relays TCP connections to a target port, holding every chunk for a fixed
// time in each direction: a round-trip time without touching the loopback
// interface that other programs use. Its threads live as long as the process.
class DelayLine {
 public:
  DelayLine(uint16_t target, std::chrono::milliseconds oneWay) : target_(target), oneWay_(oneWay) {
    listener_ = testsupport::listenOnLoopback(port_);
    std::thread([this] {
      for (;;) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        const int server = testsupport::dialLoopback(target_);
        if (server < 0) {
          ::close(client);
          continue;
        }
        pipe(client, server);
        pipe(server, client);
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  struct Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;  // empty text: end of stream
  };

  void pipe(int from, int to) {
    auto queue = std::make_shared<Queue>();
    std::thread([queue, from, this] {
      std::string buffer(kChunk, '\0');
      for (;;) {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        std::lock_guard guard(queue->lock);
        queue->chunks.emplace_back(Clock::now() + oneWay_, n > 0 ? buffer.substr(0, static_cast<std::size_t>(n)) : "");
        queue->ready.notify_one();
        if (n <= 0) return;
      }
    }).detach();
    std::thread([queue, to] {
      for (;;) {
        std::unique_lock guard(queue->lock);
        queue->ready.wait(guard, [&] { return !queue->chunks.empty(); });
        auto [due, data] = std::move(queue->chunks.front());
        queue->chunks.pop_front();
        guard.unlock();
        std::this_thread::sleep_until(due);
        if (data.empty() || !testsupport::sendAll(to, data)) {
          ::shutdown(to, SHUT_WR);
          return;
        }
      }
    }).detach();
  }

  uint16_t target_;
  std::chrono::milliseconds oneWay_;
  uint16_t port_ = 0;
  int listener_ = -1;
};

struct Setup {
  devcloud::CertificateAuthority ca = devcloud::CertificateAuthority::Create("Bench CA");
  devcloud::Identity nodeIdentity = ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"});
  devcloud::Identity clientIdentity = ca.IssueClient("bench-client");
  devcloud::SshKeyPair sshKey = devcloud::MakeSshKey();
  std::string user = "benchtunnel";
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "ours", direction = "up";
  std::size_t mib = 1024;
  int rttMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mode") mode = argv[i + 1];
    else if (flag == "--direction") direction = argv[i + 1];
    else if (flag == "--mib") mib = std::stoul(argv[i + 1]);
    else if (flag == "--rtt-ms") rttMs = std::stoi(argv[i + 1]);
  }
  const std::size_t total = mib << 20;
  kelvologging::GetLogger().SetLevel(1);  // errors only: the tunnels log every connection

  Setup setup;
  devcloud::NodeOptions options;
  options.certificatePem = setup.nodeIdentity.certificatePem;
  options.privateKeyPem = setup.nodeIdentity.privateKeyPem;
  options.clientCaPem = setup.ca.CertificatePem();
  options.authorized = {{setup.user, setup.sshKey.publicKeyOpenSsh}};
  devcloud::NodeServer node(options);
  const uint16_t directPort = node.Start();
  std::unique_ptr<DelayLine> delay;
  if (rttMs > 0) delay = std::make_unique<DelayLine>(directPort, std::chrono::milliseconds(rttMs / 2));
  // Where the client side dials the node.
  const uint16_t nodePort = delay ? delay->port() : directPort;

  // The local endpoint: takes one connection and sinks or sources the bytes.
  uint16_t localPort = 0;
  const int localListener = testsupport::listenOnLoopback(localPort);
  std::promise<std::size_t> localDone;
  std::thread local([&] {
    const int fd = ::accept(localListener, nullptr, nullptr);
    std::size_t moved = 0;
    if (direction == "up") {
      moved = drainBytes(fd, total);
    } else if (sendBytes(fd, total)) {
      moved = total;
    }
    ::close(fd);
    localDone.set_value(moved);
  });

  const int listenPort = unusedPort();
  const int remotePort = unusedPort();
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ChildProcess> stunnel, ssh;
  ghostunnel::GTunnel tls;
  std::thread tunnelTask;
  std::promise<void> stopSsh;

  if (mode == "ours") {
    tls.ListenPort = std::to_string(listenPort);
    tls.TargetHost = "localhost";
    tls.TargetPort = std::to_string(nodePort);
    tls.Tunnel.SshKey = components::encodeBase64(setup.sshKey.privateKeyPem);
    tls.Tunnel.KeyCert =
        components::encodeBase64(devcloud::Pkcs12Keystore(setup.clientIdentity, setup.ca.CertificatePem()));
    tls.Tunnel.RootCa = components::encodeBase64(setup.ca.CertificatePem());
    tls.Channel = {"localhost:" + tls.TargetPort, tls.ListenPort, std::to_string(remotePort)};
    tls.Callback = [&](ghostunnel::GTunnel& up, bool result, common::Error err) {
      if (!result) {
        std::cerr << "TLS tunnel failed: " << err.value_or("") << "\n";
        return;
      }
      reversessh::SSHtunnel tunnel;
      tunnel.Local = {"localhost", localPort};
      tunnel.Server = {"localhost", listenPort};
      tunnel.Remote = {"localhost", remotePort};
      tunnel.Channel = up.Channel;
      tunnel.Config.User = setup.user;
      if (auto method = reversessh::PublicKeyFile(up.Tunnel.GetSshKey())) tunnel.Config.Auth.push_back(*method);
      tunnel.Config.HostKey = reversessh::InsecureIgnoreHostKey();
      tunnel.Start([](bool, reversessh::SSHtunnel&, common::Error) {}, kelvologging::GetLogger());
      up.Stop();
    };
    tunnelTask = std::thread([&] { ghostunnel::RunTunnel(tls); });
  } else {
    testsupport::writeFile(dir / "client.pem", setup.clientIdentity.certificatePem);
    testsupport::writeFile(dir / "client.key", setup.clientIdentity.privateKeyPem);
    testsupport::writeFile(dir / "ca.pem", setup.ca.CertificatePem());
    testsupport::writeFile(dir / "id", setup.sshKey.privateKeyPem);
    ::chmod((dir / "id").c_str(), 0600);
    ::chmod((dir / "client.key").c_str(), 0600);
    testsupport::writeFile(dir / "stunnel.conf",
                           "foreground = yes\npid =\n[node]\nclient = yes\naccept = 127.0.0.1:" +
                               std::to_string(listenPort) + "\nconnect = 127.0.0.1:" + std::to_string(nodePort) +
                               "\ncert = " + (dir / "client.pem").string() + "\nkey = " +
                               (dir / "client.key").string() + "\nCAfile = " + (dir / "ca.pem").string() +
                               "\nverifyChain = yes\ncheckHost = localhost\nsslVersionMin = TLSv1.2\n");
    stunnel = std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::Options{
        {"stunnel4", (dir / "stunnel.conf").string()}, "", {}, (dir / "stunnel.log").string()});
    testsupport::eventually([&] {
      const int fd = testsupport::dialLoopback(static_cast<uint16_t>(listenPort));
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }, 10s);
    ssh = std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::Options{
        {"ssh", "-N", "-F", "/dev/null", "-i", (dir / "id").string(), "-p", std::to_string(listenPort), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
         "ExitOnForwardFailure=yes", "-R",
         "127.0.0.1:" + std::to_string(remotePort) + ":127.0.0.1:" + std::to_string(localPort),
         setup.user + "@127.0.0.1"},
        "", {}, (dir / "ssh.log").string()});
  }

  if (!testsupport::eventually([&] { return node.IsForwarding(static_cast<uint16_t>(remotePort)); }, 30s)) {
    std::cerr << "the forward did not come up\n" << testsupport::readFile(dir / "stunnel.log")
              << testsupport::readFile(dir / "ssh.log");
    std::_Exit(1);  // threads still wait on sockets: no orderly teardown
  }

  const auto started = Clock::now();
  const int device = testsupport::dialLoopback(static_cast<uint16_t>(remotePort));
  std::size_t deviceMoved = 0;
  if (direction == "up") {
    deviceMoved = sendBytes(device, total) ? total : 0;
  } else {
    deviceMoved = drainBytes(device, total);
  }
  auto done = localDone.get_future();
  const bool finished = done.wait_for(600s) == std::future_status::ready;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::size_t localMoved = finished ? done.get() : 0;
  ::close(device);

  const bool complete = deviceMoved == total && localMoved == total;
  std::printf("%-8s %-5s %6zu %4d %8.2f %9.1f%s\n", mode.c_str(), direction.c_str(), mib, rttMs, seconds,
              static_cast<double>(mib) / seconds, complete ? "" : "  INCOMPLETE");
  std::fflush(stdout);
  // The helpers end with the process; the node's threads are stopped first.
  node.Stop();
  stunnel.reset();
  ssh.reset();
  std::_Exit(complete ? 0 : 1);
}
