#pragma once

// The client certificate of one tunnel, loaded from its keystore bytes.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ghostunnel/openssl_ptr.h"

namespace ghostunnel {

// A loaded key pair: the chain (leaf first) and the private key of the leaf.
struct TlsCertificate {
  std::vector<X509Ptr> Chain;
  KeyPtr PrivateKey;

  X509* Leaf() const { return Chain.front().get(); }
};

// Takes the CERTIFICATE blocks of certPem, in order, as the chain and the
// first private-key block of keyPem as the key; the key must belong to the
// first certificate.
common::Error loadX509KeyPair(std::string_view certPem, std::string_view keyPem, std::shared_ptr<const TlsCertificate>& out);

// The tunnel's certificate: the keystore as received and the key pair
// loaded from it. Every dial of the tunnel reads the cached pair.
struct certificate {
  std::string keystore;
  std::atomic<std::shared_ptr<const TlsCertificate>> cached;

  // Loads the keystore again and replaces the cached pair on success.
  common::Error reload();
  std::shared_ptr<const TlsCertificate> getCertificate() const { return cached.load(); }
};

common::Error buildCertificate(std::string keystore, std::shared_ptr<certificate>& out);

}  // namespace ghostunnel
