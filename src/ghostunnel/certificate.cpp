/*
 * Loads a certificate chain with its private key from a keystore and caches them as one pair.
 * buildCertificate creates the holder and runs the first reload, which reads the keystore, joins
 * its blocks into PEM text and has loadX509KeyPair parse and match them. A failed reload leaves
 * the cached pair as it was.
 */
#include "ghostunnel/certificate.h"

#include <openssl/err.h>

#include <algorithm>

#include "ghostunnel/keystore.h"

namespace ghostunnel {
namespace {

// Accepts prefixed types such as "RSA PRIVATE KEY" and "EC PRIVATE KEY" as well.
bool isPrivateKeyType(const std::string& type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

}  // namespace

common::Error loadX509KeyPair(std::string_view certPem, std::string_view keyPem, std::shared_ptr<const TlsCertificate>& out) {
  auto pair = std::make_shared<TlsCertificate>();
  std::vector<PemBlock> certBlocks = decodePemBlocks(certPem);
  if (certBlocks.empty()) return "tls: failed to find any PEM data in certificate input";
  for (const auto& block : certBlocks) {
    // Skipping other types lets reload pass one text, keys and certificates mixed, as both
    // arguments.
    if (block.Type != "CERTIFICATE") continue;
    // d2i_X509 moves the pointer it is given, hence the local copy.
    const auto* p = reinterpret_cast<const unsigned char*>(block.Bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.Bytes.size())));
    if (!cert) return "tls: failed to parse certificate: " + openSslReason();
    pair->Chain.push_back(std::move(cert));
  }
  if (pair->Chain.empty()) return "tls: failed to find \"CERTIFICATE\" PEM block in certificate input";

  std::vector<PemBlock> keyBlocks = decodePemBlocks(keyPem);
  if (keyBlocks.empty()) return "tls: failed to find any PEM data in key input";
  // The first private key counts; later ones are ignored.
  auto key = std::find_if(keyBlocks.begin(), keyBlocks.end(), [](const PemBlock& b) { return isPrivateKeyType(b.Type); });
  if (key == keyBlocks.end()) return "tls: failed to find \"PRIVATE KEY\" PEM block in key input";
  // PKCS#8, PKCS#1 and SEC 1 forms alike.
  const auto* p = reinterpret_cast<const unsigned char*>(key->Bytes.data());
  pair->PrivateKey.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->Bytes.size())));
  if (!pair->PrivateKey) {
    // OpenSSL queues errors per thread, and one left behind could be taken for the failure of a
    // later call.
    ERR_clear_error();
    return "tls: failed to parse private key";
  }
  if (X509_check_private_key(pair->Leaf(), pair->PrivateKey.get()) != 1) {
    ERR_clear_error();
    return "tls: private key does not match public key";
  }
  out = std::move(pair);
  return common::NoError;
}

common::Error certificate::reload() {
  std::vector<PemBlock> blocks;
  if (auto err = readKeystore(keystore, blocks)) return err;
  std::string pem;
  for (const auto& block : blocks) pem += encodePem(block);
  std::shared_ptr<const TlsCertificate> pair;
  if (auto err = loadX509KeyPair(pem, pem, pair)) return err;
  // Stored last, once the pair has parsed and matched.
  cached.store(std::move(pair));
  return common::NoError;
}

common::Error buildCertificate(std::string keystore, std::shared_ptr<certificate>& out) {
  auto cert = std::make_shared<certificate>();
  cert->keystore = std::move(keystore);
  // The holder is handed out only after a first successful load.
  if (auto err = cert->reload()) return err;
  out = std::move(cert);
  return common::NoError;
}

}  // namespace ghostunnel
