#include "bridgeproxy/tls_peer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdlib>

namespace peers {

const std::filesystem::path& trustedCertificateDir() {
  // A static initialised by a lambda runs once even when several threads arrive together, so a
  // test and a server thread can both call this and get the same files.
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("vantrel-bridgeproxy-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
         "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (path / "key.pem").string(),
         "-out", (path / "cert.pem").string()});
    ::setenv("SSL_CERT_FILE", (path / "cert.pem").c_str(), 1);
    // atexit takes a plain function pointer, so the lambda cannot capture path and builds it again
    // from the process id. The error_code overload keeps a failed removal from throwing during
    // exit.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("vantrel-bridgeproxy-tls-" + std::to_string(::getpid())),
                                  ignored);
    });
    return path;
  }();
  return dir;
}

TlsUpstream::TlsUpstream(std::string statusLine, std::string body, bool echo)
    : statusLine_(std::move(statusLine)), body_(std::move(body)), echo_(echo) {
  // Started in the body, not in the initialiser list, because lock_ and lastHead_ are declared
  // after thread_ and must exist before serve() uses them.
  thread_ = std::thread([this] { serve(); });
}

TlsUpstream::~TlsUpstream() {
  // serve() sees the flag only between connections: within about 100 ms when idle, otherwise after
  // the current peer is finished.
  stopping_ = true;
  thread_.join();
}

std::string TlsUpstream::lastRequestHead() {
  std::lock_guard guard(lock_);
  return lastHead_;
}

void TlsUpstream::serve() {
  const auto& dir = trustedCertificateDir();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, (dir / "cert.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM);
  while (!stopping_) {
    Socket connection = listener_.accept(std::chrono::milliseconds(100));
    if (!connection.valid()) continue;
    // Bounds each wait for data to ten seconds, so a silent peer cannot block the loop, and with
    // it the destructor's join, forever.
    timeval timeout{10, 0};
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd does not take over the descriptor; it still belongs to connection after SSL_free.
    SSL_set_fd(ssl, connection.fd());
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[16384];
      // The blank line may arrive split over several reads, so the search covers everything
      // collected so far.
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard guard(lock_);
        lastHead_ = head;
      }
      // An empty body sends no Content-Length, which lets the same code answer a CONNECT, where
      // tunnel bytes follow the blank line directly.
      std::string answer = statusLine_ + "\r\n" +
                           (body_.empty() ? std::string() : "Content-Length: " + std::to_string(body_.size()) + "\r\n") +
                           "\r\n" + body_;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      if (echo_ && statusLine_.find(" 200 ") != std::string::npos) {
        for (;;) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          SSL_write(ssl, buffer, n);
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}

}  // namespace peers
