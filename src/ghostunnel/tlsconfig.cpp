#include "ghostunnel/tlsconfig.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/algorithm/string/trim.hpp>

#include "ghostunnel/keystore.h"
#include "kelvologging/kelvologging.h"

namespace ghostunnel {

const std::map<std::string, std::vector<CipherSuite>> cipherSuites = {
    {"AES",
     {{0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
      {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"}}},
    {"CHACHA", {{0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"}, {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"}}},
};

namespace {

constexpr std::string_view cipherSelection = "AES,CHACHA";
constexpr const char* curvePreferences = "X25519:P-256";

// Our answer to a node's renegotiation request: the relay goes on if the
// node accepts it, and the node's reason is in the log if it ends.
void logRefusedRenegotiation(const SSL*, int where, int alert) {
  if ((where & SSL_CB_WRITE_ALERT) != 0 && (alert & 0xff) == SSL_AD_NO_RENEGOTIATION)
    kelvologging::GetLogger().Errorf("%s", "tls: refused the node's request to renegotiate");
}

}  // namespace

std::vector<CipherSuite> selectCipherSuites(std::string_view families) {
  std::vector<CipherSuite> suites;
  while (!families.empty()) {
    size_t comma = families.find(',');
    std::string name(families.substr(0, comma));
    boost::algorithm::trim(name);
    if (auto family = cipherSuites.find(name); family != cipherSuites.end())
      suites.insert(suites.end(), family->second.begin(), family->second.end());
    families = comma == std::string_view::npos ? std::string_view() : families.substr(comma + 1);
  }
  return suites;
}

common::Error caBundle(std::string_view pem, std::vector<X509Ptr>& pool) {
  std::vector<X509Ptr> found;
  for (const auto& block : decodePemBlocks(pem)) {
    if (block.Type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.Bytes.data());
    if (X509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(block.Bytes.size()))}) found.push_back(std::move(cert));
  }
  ERR_clear_error();
  if (found.empty()) return "unable to read certificates from CA bundle";
  pool = std::move(found);
  return common::NoError;
}

common::Error buildConfig(std::string_view rootCa, ClientConfig& out) {
  std::vector<X509Ptr> pool;
  if (auto err = caBundle(rootCa, pool)) return err;

  auto config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = config->native_handle();
  // A fresh store holds only the tunnel's roots; the machine's are never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : pool)
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();  // a duplicate in the bundle

  // Every certificate of the bundle is an anchor, also one that is not
  // self-signed: a bundle may hold the node's issuing intermediate alone.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);

  std::string suites;
  for (const auto& suite : selectCipherSuites(cipherSelection)) suites += (suites.empty() ? "" : ":") + std::string(suite.OpenSslName);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx, curvePreferences) != 1)
    return "tls: unable to configure client: " + openSslReason();
  // Set here rather than taken from the system's OpenSSL configuration,
  // which differs between machines (and is absent on Windows builds).
  SSL_CTX_set_security_level(ctx, tlsSecurityLevel);
  // A node asking to renegotiate gets a no_renegotiation alert instead of a
  // handshake in the middle of the relay.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_info_callback(ctx, logRefusedRenegotiation);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  out = std::move(config);
  return common::NoError;
}

common::Error prepareConnection(SSL* ssl, const std::string& serverName, const TlsCertificate& clientCertificate) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool isAddress = X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1;
  if (!isAddress) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, serverName.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1)
      return "tls: invalid server name \"" + serverName + "\"";
  }
  if (SSL_use_certificate(ssl, clientCertificate.Leaf()) != 1 || SSL_use_PrivateKey(ssl, clientCertificate.PrivateKey.get()) != 1)
    return "tls: unable to use client certificate: " + openSslReason();
  for (size_t i = 1; i < clientCertificate.Chain.size(); ++i)
    if (SSL_add1_chain_cert(ssl, clientCertificate.Chain[i].get()) != 1) return "tls: unable to use client certificate chain: " + openSslReason();
  return common::NoError;
}

}  // namespace ghostunnel
