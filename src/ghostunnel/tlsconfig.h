#pragma once

// The TLS client configuration of a tunnel: only the tunnel's root CA is
// trusted, TLS 1.2 at least, six ECDHE suites and two curves on offer.

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ghostunnel/certificate.h"

namespace ghostunnel {

struct CipherSuite {
  std::uint16_t Code;
  const char* OpenSslName;
};

// Suite families by name, each in order of preference.
extern const std::map<std::string, std::vector<CipherSuite>> cipherSuites;

// The suites of the comma-separated families, in order.
std::vector<CipherSuite> selectCipherSuites(std::string_view families);

using ClientConfig = std::shared_ptr<boost::asio::ssl::context>;

// OpenSSL security level 2: keys and groups of at least 112 bits (RSA and
// DH of 2048 bits, EC of 224), no SHA-1 in signatures. Every suite and curve
// on offer exceeds it; it refuses nodes with 1024-bit RSA keys, which level
// 1 would take, and keeps the common 2048-bit RSA certificates, which level
// 3 would refuse.
inline constexpr int tlsSecurityLevel = 2;

// Every certificate of the PEM bundle; fails with "unable to read
// certificates from CA bundle" when there is none.
common::Error caBundle(std::string_view pem, std::vector<X509Ptr>& pool);

common::Error buildConfig(std::string_view rootCa, ClientConfig& out);

// Per connection, without touching the shared configuration: the server
// name (sent as SNI for host names), the name the node's certificate must
// carry (IP addresses checked as IP addresses), and the client certificate.
common::Error prepareConnection(SSL* ssl, const std::string& serverName, const TlsCertificate& clientCertificate);

}  // namespace ghostunnel
