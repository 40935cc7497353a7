// Throughput of one large transfer through a TLS client tunnel into a TLS
// node on 127.0.0.1 (client certificate required, TLS 1.3 or 1.2 as agreed):
//   ours     the client's TLS tunnel (RunTunnel)
//   stunnel  stunnel4 in client mode with the same credentials
// "up" sends from the local side to the node, "down" the other way.
//
//   tunnel_throughput --mode ours|stunnel --direction up|down --mib N
// prints one line: mode direction MiB seconds MiB/s protocol

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "components/base64.h"
#include "devcloud/credentials/credentials.h"
#include "ghostunnel/tunnel.h"
#include "kelvologging/kelvologging.h"
#include "support/child_process.h"
#include "support/tcp_peers.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::size_t chunk = 256 * 1024;

// One connection, served by OpenSSL in a thread: reads `total` bytes (up)
// or writes them (down), then closes.
class Node {
 public:
  Node(const devcloud::Identity& identity, const std::string& clientCa, bool up, std::size_t total) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* b = BIO_new_mem_buf(identity.certificatePem.data(), -1);
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(identity.privateKeyPem.data(), -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(clientCa.data(), -1);
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    listener_ = testsupport::listenOnLoopback(port_);
    worker_ = std::thread([this, up, total] { serve(up, total); });
  }
  ~Node() {
    ::shutdown(listener_, SHUT_RDWR);
    worker_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  std::future<std::size_t> done() { return done_.get_future(); }
  std::string protocol() const { return protocol_; }

 private:
  void serve(bool up, std::size_t total) {
    int fd = ::accept(listener_, nullptr, nullptr);
    std::size_t moved = 0;
    if (fd >= 0) {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        protocol_ = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
        std::string buffer = testsupport::randomBytes(chunk);
        while (moved < total) {
          int n = up ? SSL_read(ssl, buffer.data(), static_cast<int>(std::min(chunk, total - moved)))
                     : SSL_write(ssl, buffer.data(), static_cast<int>(std::min(chunk, total - moved)));
          if (n <= 0) break;
          moved += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
    done_.set_value(moved);
  }

  SSL_CTX* ctx_;
  std::uint16_t port_ = 0;
  int listener_;
  std::thread worker_;
  std::promise<std::size_t> done_;
  std::string protocol_;
};

std::uint16_t unusedPort() {
  std::uint16_t port = 0;
  ::close(testsupport::listenOnLoopback(port));
  return port;
}

// True when something listens on 127.0.0.1:port (binding it fails).
bool isListening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = testsupport::loopbackAddress(port);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "ours", direction = "up";
  std::size_t mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--mode") mode = argv[i + 1];
    else if (flag == "--direction") direction = argv[i + 1];
    else if (flag == "--mib") mib = std::stoul(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  kelvologging::SetLogLevel(1);  // pipe lines off: errors only
  const std::size_t total = mib << 20;
  const bool up = direction == "up";

  auto ca = devcloud::CertificateAuthority::Create("Bench CA");
  auto nodeIdentity = ca.IssueServer("node", {"localhost"}, {"127.0.0.1"});
  auto client = ca.IssueClient("bench-client");
  Node node(nodeIdentity, ca.CertificatePem(), up, total);
  auto nodeDone = node.done();
  const std::uint16_t front = unusedPort();

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ChildProcess> stunnel;
  std::thread tunnelTask;
  ghostunnel::GTunnel tunnel;
  std::promise<bool> up_;
  if (mode == "ours") {
    tunnel.ListenPort = std::to_string(front);
    tunnel.TargetHost = "127.0.0.1";
    tunnel.TargetPort = std::to_string(node.port());
    tunnel.Tunnel.KeyCert = components::encodeBase64(devcloud::Pkcs12Keystore(client, ca.CertificatePem()));
    tunnel.Tunnel.RootCa = components::encodeBase64(ca.CertificatePem());
    tunnel.Callback = [&](ghostunnel::GTunnel&, bool ok, common::Error) { up_.set_value(ok); };
    tunnelTask = std::thread([&] { ghostunnel::RunTunnel(tunnel); });
    if (!up_.get_future().get()) return 1;
  } else {
    testsupport::writeFile(dir / "client.pem", client.certificatePem);
    testsupport::writeFile(dir / "client.key", client.privateKeyPem);
    testsupport::writeFile(dir / "ca.pem", ca.CertificatePem());
    testsupport::writeFile(dir / "stunnel.conf",
                           "foreground = yes\npid =\n[tunnel]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(front) +
                               "\nconnect = 127.0.0.1:" + std::to_string(node.port()) + "\ncert = " + (dir / "client.pem").string() +
                               "\nkey = " + (dir / "client.key").string() + "\nCAfile = " + (dir / "ca.pem").string() +
                               "\nverifyChain = yes\ncheckIP = 127.0.0.1\n");
    stunnel = std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::Options{
        {"stunnel4", (dir / "stunnel.conf").string()}, "", {}, (dir / "stunnel.log").string()});
    // Not probed by connecting: stunnel would open a connection to the node for it.
    if (!testsupport::eventually([&] { return isListening(front); }, 10s)) return 1;
  }

  auto started = Clock::now();
  int fd = testsupport::dialLoopback(front);
  std::size_t moved = 0;
  if (up) {
    const std::string data = testsupport::randomBytes(chunk);
    for (std::size_t sent = 0; sent < total; sent += chunk)
      if (!testsupport::sendAll(fd, data.substr(0, std::min(chunk, total - sent)))) break;
    if (nodeDone.wait_for(600s) == std::future_status::ready) moved = nodeDone.get();
  } else {
    std::string buffer(chunk, '\0');
    for (ssize_t n; moved < total;) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 30'000) != 1 || (n = ::recv(fd, buffer.data(), buffer.size(), 0)) <= 0) break;  // stalled or closed
      moved += static_cast<std::size_t>(n);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);
  if (moved != total) {
    std::cerr << mode << " " << direction << ": moved " << moved << " of " << total << " bytes\n";
    if (stunnel) std::cerr << testsupport::readFile(dir / "stunnel.log");
    return 1;
  }
  std::printf("%-8s %-5s %6zu %8.2f %9.1f  %s\n", mode.c_str(), direction.c_str(), mib, seconds, static_cast<double>(mib) / seconds,
              node.protocol().c_str());
  std::fflush(stdout);
  if (tunnelTask.joinable()) {
    tunnel.Stop();
    tunnelTask.join();
  }
  return 0;
}
