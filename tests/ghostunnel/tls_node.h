#pragma once

// A TLS server on 127.0.0.1 for the client side's tests: it requires a
// client certificate from the given CA, echoes what it reads, and records
// what each client offered in its hello. It can also stall: accept TCP and
// never answer the handshake.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devcloud/credentials/credentials.h"
#include "support/tcp_peers.h"

namespace ghostunnel::fixtures {

// What one client offered and showed.
struct ClientHello {
  std::vector<std::uint16_t> cipherSuites;
  std::vector<std::uint16_t> groups;
  std::string serverName;     // empty: no SNI
  std::string clientSubject;  // common name of the client certificate
  std::string protocol;       // negotiated version, e.g. "TLSv1.2"
  std::string cipher;         // negotiated suite, OpenSSL's name
};

class TlsNode {
 public:
  struct Options {
    devcloud::Identity identity;  // the node's certificate and key
    std::string clientCaPem;      // CA that client certificates must chain to
    bool tls12Only = false;
    bool stall = false;           // accept, then read nothing and answer nothing
    bool renegotiate = false;     // ask for renegotiation after the first echo (TLS 1.2)
  };

  explicit TlsNode(const Options& options) : stall_(options.stall), renegotiate_(options.renegotiate) {
    // OpenSSL writes to the socket with write(): a client gone must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The node takes any key size: what is refused must be the client's choice.
    SSL_CTX_set_security_level(ctx_, 0);
    if (options.tls12Only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    BIO* certBio = BIO_new_mem_buf(options.identity.certificatePem.data(), static_cast<int>(options.identity.certificatePem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(options.identity.privateKeyPem.data(), static_cast<int>(options.identity.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO* caBio = BIO_new_mem_buf(options.clientCaPem.data(), static_cast<int>(options.clientCaPem.size()));
    X509* ca = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    if (cert == nullptr || key == nullptr || ca == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1)
      throw std::runtime_error("test node: bad credentials");
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_client_hello_cb(ctx_, &TlsNode::onHello, this);
    // Needed for a renegotiation that verifies the client again.
    static const unsigned char sessionContext[] = "tls-node";
    SSL_CTX_set_session_id_context(ctx_, sessionContext, sizeof sessionContext - 1);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    BIO_free(caBio);

    listener_ = testsupport::listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsNode() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard guard(lock_);
      for (auto& [fd, thread] : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& [fd, thread] : connections_) {
      thread.join();
      ::close(fd);
    }
    SSL_CTX_free(ctx_);
  }
  TlsNode(const TlsNode&) = delete;
  TlsNode& operator=(const TlsNode&) = delete;

  std::uint16_t port() const { return port_; }

  // The hellos of the handshakes that completed so far.
  std::vector<ClientHello> hellos() {
    std::lock_guard guard(lock_);
    return hellos_;
  }

  // How each connection that completed its handshake ended, in order:
  // "close_notify" when the client said goodbye, otherwise what broke it.
  std::vector<std::string> endings() {
    std::lock_guard guard(lock_);
    return endings_;
  }

  // True once `count` connections have ended (the client closed, or the
  // handshake failed) within the timeout.
  bool waitForClosedConnections(int count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return closed_ >= count; });
  }

 private:
  static int onHello(SSL* ssl, int* /*alert*/, void* self) {
    ClientHello hello;
    const unsigned char* data = nullptr;
    size_t size = SSL_client_hello_get0_ciphers(ssl, &data);
    for (size_t i = 0; i + 1 < size; i += 2) hello.cipherSuites.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &size) == 1)
      for (size_t i = 2; i + 1 < size; i += 2) hello.groups.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    static_cast<TlsNode*>(self)->pending_ = hello;  // one handshake in the hello callback at a time per connection thread
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard guard(lock_);
      connections_.emplace_back(fd, std::thread([this, fd] { serve(fd); }));
    }
  }

  void serve(int fd) {
    if (stall_) {
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }  // the hello is read and never answered, until the client closes
    } else {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      std::unique_lock handshake(handshakeLock_);
      bool ok = SSL_accept(ssl) == 1;
      ClientHello hello = pending_;
      handshake.unlock();
      if (ok) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        hello.serverName = name != nullptr ? name : "";
        if (X509* peer = SSL_get_peer_certificate(ssl)) {
          char cn[256] = "";
          X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
          hello.clientSubject = cn;
          X509_free(peer);
        }
        hello.protocol = SSL_get_version(ssl);
        hello.cipher = SSL_get_cipher_name(ssl);
        {
          std::lock_guard guard(lock_);
          hellos_.push_back(hello);
        }
        char buffer[16 * 1024];
        std::string ending;
        bool renegotiationAsked = false;
        for (;;) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) {
            unsigned long reason = ERR_peek_error();
            ending = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? "close_notify"
                     : reason != 0                                  ? ERR_reason_error_string(reason)
                                                                    : "connection cut";
            break;
          }
          if (SSL_write(ssl, buffer, n) != n) {
            ending = "write failed";
            break;
          }
          if (renegotiate_ && !renegotiationAsked) {
            renegotiationAsked = true;
            SSL_renegotiate(ssl);
            SSL_do_handshake(ssl);  // sends the HelloRequest; the client's answer comes with the next read
          }
        }
        std::lock_guard guard(lock_);
        endings_.push_back(ending);
      }
      SSL_free(ssl);
      ERR_clear_error();
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard guard(lock_);
    ++closed_;
    changed_.notify_all();
  }

  bool stall_;
  bool renegotiate_;
  SSL_CTX* ctx_ = nullptr;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex handshakeLock_;
  ClientHello pending_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ClientHello> hellos_;
  std::vector<std::string> endings_;
  int closed_ = 0;
  std::list<std::pair<int, std::thread>> connections_;
};

}  // namespace ghostunnel::fixtures
