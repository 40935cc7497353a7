#include "devcloud/credentials/credentials.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace devcloud {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert parseCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Whether leafPem chains to caPem for the given purpose, as a TLS peer checks it.
bool verifies(const std::string& leafPem, const std::string& caPem, int purpose) {
  Cert leaf = parseCertificate(leafPem);
  Cert ca = parseCertificate(caPem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(CredentialsTest, ServerCertificateChainsToItsCaAndNamesHostAndAddress) {
  auto ca = CertificateAuthority::Create("Vantrel dev CA");
  auto other = CertificateAuthority::Create("Other CA");
  Identity server = ca.IssueServer("node", {"localhost"}, {"127.0.0.1"});

  EXPECT_TRUE(verifies(server.certificatePem, ca.CertificatePem(), X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verifies(server.certificatePem, other.CertificatePem(), X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(verifies(server.certificatePem, ca.CertificatePem(), X509_PURPOSE_SSL_CLIENT));

  Cert cert = parseCertificate(server.certificatePem);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(cert.get(), "example.invalid", 0, 0, nullptr), 1);
}

TEST(CredentialsTest, ClientKeystoreOpensWithEmptyPasswordAndHoldsKeyCertAndCa) {
  auto ca = CertificateAuthority::Create("Vantrel dev CA");
  Identity client = ca.IssueClient("tunnel-client");
  EXPECT_TRUE(verifies(client.certificatePem, ca.CertificatePem(), X509_PURPOSE_SSL_CLIENT));

  std::string store = Pkcs12Keystore(client, ca.CertificatePem());
  const auto* bytes = reinterpret_cast<const unsigned char*>(store.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &bytes, static_cast<long>(store.size()));
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(PKCS12_parse(p12, "", &key, &cert, &chain), 1);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  ASSERT_EQ(sk_X509_num(chain), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), parseCertificate(ca.CertificatePem()).get()), 0);
  EXPECT_EQ(X509_cmp(cert, parseCertificate(client.certificatePem).get()), 0);
  sk_X509_pop_free(chain, X509_free);
  X509_free(cert);
  EVP_PKEY_free(key);
  PKCS12_free(p12);
}

TEST(CredentialsTest, SshKeyLoadsInLibsshAndMatchesItsPublicKey) {
  SshKeyPair pair = MakeSshKey();
  EXPECT_EQ(pair.privateKeyPem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  ASSERT_EQ(pair.publicKeyOpenSsh.rfind("ssh-rsa ", 0), 0u);

  ssh_key privateKey = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_base64(pair.privateKeyPem.c_str(), nullptr, nullptr, nullptr, &privateKey), SSH_OK);
  ssh_key publicKey = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_base64(pair.publicKeyOpenSsh.substr(8).c_str(), SSH_KEYTYPE_RSA, &publicKey), SSH_OK);
  EXPECT_EQ(ssh_key_cmp(privateKey, publicKey, SSH_KEY_CMP_PUBLIC), 0);
  ssh_key_free(publicKey);
  ssh_key_free(privateKey);
}

}  // namespace
}  // namespace devcloud
