#pragma once

// Credentials and a synchronous wrapper around the timed TLS dial, shared by
// the dialer and tunnel tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "devcloud/credentials/credentials.h"
#include "ghostunnel/certificate.h"
#include "ghostunnel/dialer.h"
#include "asio/loop_pool.h"
#include "ghostunnel/tlsconfig.h"

namespace ghostunnel::fixtures {

// The tunnel's CA with a node and a client identity, and a second CA with a
// node identity of its own: made once per test program.
struct Cloud {
  devcloud::CertificateAuthority ca = devcloud::CertificateAuthority::Create("Tunnel root CA");
  devcloud::CertificateAuthority otherCa = devcloud::CertificateAuthority::Create("Some other CA");
  devcloud::Identity node = ca.IssueServer("node", {"localhost"}, {"127.0.0.1"});
  devcloud::Identity nodeOfOtherCa = otherCa.IssueServer("node", {"localhost"}, {"127.0.0.1"});
  devcloud::Identity nodeForOtherName = ca.IssueServer("elsewhere", {"node.elsewhere.test"}, {"192.0.2.7"});
  // A node under an intermediate of the tunnel's CA, and nodes with RSA keys.
  devcloud::CertificateAuthority intermediate = ca.IssueIntermediate("Tunnel intermediate CA");
  devcloud::Identity nodeUnderIntermediate = intermediate.IssueServer("node", {"localhost"}, {"127.0.0.1"});
  devcloud::Identity nodeRsa2048 = ca.IssueRsaServer("node", 2048, {"localhost"}, {"127.0.0.1"});
  devcloud::Identity nodeRsa1024 = ca.IssueRsaServer("node", 1024, {"localhost"}, {"127.0.0.1"});
  devcloud::Identity client = ca.IssueClient("tunnel-client");
  std::string keystore = devcloud::Pkcs12Keystore(client, ca.CertificatePem());
};

inline const Cloud& cloud() {
  static const Cloud* c = new Cloud();
  return *c;
}

inline std::shared_ptr<const TlsCertificate> clientCertificate() {
  std::shared_ptr<certificate> cert;
  if (auto err = buildCertificate(cloud().keystore, cert)) throw std::runtime_error(*err);
  return cert->getCertificate();
}

inline ClientConfig clientConfig(const std::string& rootCa = cloud().ca.CertificatePem()) {
  ClientConfig config;
  if (auto err = buildConfig(rootCa, config)) throw std::runtime_error(*err);
  return config;
}

// dialWithDialer run on the tunnels' io_context; the test thread waits for it.
inline TlsDialResult dialNode(Dialer& dialer, const std::string& address, const std::string& serverName,
                              std::chrono::steady_clock::duration timeout = dialTimeout, ClientConfig config = clientConfig()) {
  auto result = boost::asio::co_spawn(boost::asio::make_strand(net::programLoops().next()),
                                      dialWithDialer(dialer, timeout, "tcp", address, std::move(config), serverName, clientCertificate()),
                                      boost::asio::use_future);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {nullptr, "test: dial did not end"};
  return result.get();
}

}  // namespace ghostunnel::fixtures
