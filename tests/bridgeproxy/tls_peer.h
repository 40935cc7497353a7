#pragma once

// TLS peers for the tests: a certificate for 127.0.0.1 that the process
// trusts (through SSL_CERT_FILE, read by OpenSSL's default paths), and a
// small TLS upstream proxy.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "bridgeproxy/peers.h"

namespace peers {

// Makes (once per process) a self-signed certificate for IP 127.0.0.1 and
// points SSL_CERT_FILE at it. Call before the proxy's first TLS connection.
const std::filesystem::path& trustedCertificateDir();

// An https upstream proxy (or target): takes one request head per
// connection and answers with statusLine and body; after a 200 it echoes
// the tunnelled bytes back when echo is set, else it closes.
class TlsUpstream {
 public:
  explicit TlsUpstream(std::string statusLine, std::string body = "", bool echo = true);
  ~TlsUpstream();
  int port() const { return listener_.port(); }
  std::string lastRequestHead();

 private:
  void serve();
  std::string statusLine_;
  std::string body_;
  bool echo_;
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string lastHead_;
};

}  // namespace peers
