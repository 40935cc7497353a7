#include "devcloud/credentials/credentials.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

#include "components/base64.h"

namespace devcloud {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

// OpenSSL failing here means the process cannot make credentials at all.
[[noreturn]] void fail(const char* what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error(std::string("credentials: ") + what + ": " + reason);
}

template <class T>
T* check(T* value, const char* what) {
  if (value == nullptr) fail(what);
  return value;
}

void check(int ok, const char* what) {
  if (ok <= 0) fail(what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string certificatePem(X509* cert) {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
  return bioText(bio.get());
}

KeyPtr newEcKey() { return KeyPtr(check(EVP_EC_gen("P-256"), "EVP_EC_gen")); }

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtPtr ext(check(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()), "X509V3_EXT_conf_nid"));
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// A certificate for subjectKey with the common name, not yet signed.
CertPtr newCertificate(const std::string& commonName, EVP_PKEY* subjectKey) {
  CertPtr cert(check(X509_new(), "X509_new"));
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");

  BnPtr serial(check(BN_new(), "BN_new"));
  check(BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())), "BN_to_ASN1_INTEGER");

  // Back-dated a day so that clocks a little apart still agree.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr, "X509_gmtime_adj");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr, "X509_gmtime_adj");

  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vantrel dev cloud"), -1, -1, 0),
        "X509_NAME_add_entry_by_txt");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
        "X509_NAME_add_entry_by_txt");
  check(X509_set_pubkey(cert.get(), subjectKey), "X509_set_pubkey");
  return cert;
}

std::string joined(const std::string& prefix, const std::vector<std::string>& values, std::string out = {}) {
  for (const auto& value : values) {
    if (!out.empty()) out += ',';
    out += prefix + value;
  }
  return out;
}

// SSH wire encoding of the public key (RFC 4253 section 6.6).
void appendSshString(std::string& out, const std::string& bytes) {
  uint32_t size = static_cast<uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  out += bytes;
}

std::string sshMpint(const BIGNUM* value) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0) bytes.insert(bytes.begin(), '\0');
  return bytes;
}

}  // namespace

struct CertificateAuthority::Key {
  KeyPtr key;
  CertPtr cert;
};

CertificateAuthority CertificateAuthority::Create(const std::string& commonName) {
  auto ca = std::make_shared<Key>();
  ca->key = newEcKey();
  ca->cert = newCertificate(commonName, ca->key.get());
  X509* cert = ca->cert.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)), "X509_set_issuer_name");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, ca->key.get(), EVP_sha256()), "X509_sign");
  std::string pem = certificatePem(cert);
  return CertificateAuthority(std::move(ca), std::move(pem));
}

namespace {

Identity issue(EVP_PKEY* caKey, X509* caCert, const std::string& commonName, const std::string& extendedUsage,
               const std::string& subjectAltNames, KeyPtr key = newEcKey()) {
  CertPtr cert = newCertificate(commonName, key.get());
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert)), "X509_set_issuer_name");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, caCert, cert.get(), nullptr, nullptr, 0);
  addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), &ctx, NID_ext_key_usage, extendedUsage);
  addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!subjectAltNames.empty()) addExtension(cert.get(), &ctx, NID_subject_alt_name, subjectAltNames);
  check(X509_sign(cert.get(), caKey, EVP_sha256()), "X509_sign");
  return Identity{certificatePem(cert.get()), privateKeyPem(key.get())};
}

}  // namespace

Identity CertificateAuthority::IssueServer(const std::string& commonName, const std::vector<std::string>& dnsNames,
                                           const std::vector<std::string>& ipAddresses) const {
  std::string names = joined("IP:", ipAddresses, joined("DNS:", dnsNames));
  return issue(key_->key.get(), key_->cert.get(), commonName, "serverAuth", names);
}

Identity CertificateAuthority::IssueRsaServer(const std::string& commonName, int rsaBits, const std::vector<std::string>& dnsNames,
                                              const std::vector<std::string>& ipAddresses) const {
  std::string names = joined("IP:", ipAddresses, joined("DNS:", dnsNames));
  return issue(key_->key.get(), key_->cert.get(), commonName, "serverAuth", names,
               KeyPtr(check(EVP_RSA_gen(static_cast<unsigned>(rsaBits)), "EVP_RSA_gen")));
}

Identity CertificateAuthority::IssueClient(const std::string& commonName) const {
  return issue(key_->key.get(), key_->cert.get(), commonName, "clientAuth", "");
}

CertificateAuthority CertificateAuthority::IssueIntermediate(const std::string& commonName) const {
  auto ca = std::make_shared<Key>();
  ca->key = newEcKey();
  ca->cert = newCertificate(commonName, ca->key.get());
  X509* cert = ca->cert.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(key_->cert.get())), "X509_set_issuer_name");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, key_->cert.get(), cert, nullptr, nullptr, 0);
  addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, key_->key.get(), EVP_sha256()), "X509_sign");
  std::string pem = certificatePem(cert);
  return CertificateAuthority(std::move(ca), std::move(pem));
}

std::string Pkcs12Keystore(const Identity& identity, const std::string& caPem) {
  BioPtr keyBio(check(BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())), "BIO_new_mem_buf"));
  KeyPtr key(check(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), "PEM_read_bio_PrivateKey"));
  BioPtr certBio(check(BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())), "BIO_new_mem_buf"));
  CertPtr cert(check(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), "PEM_read_bio_X509"));

  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  check(chain.get(), "sk_X509_new_null");
  BioPtr caBio(check(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())), "BIO_new_mem_buf"));
  while (X509* ca = PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr)) check(sk_X509_push(chain.get(), ca), "sk_X509_push");
  ERR_clear_error();  // the loop above ends on "no start line"

  P12Ptr p12(check(PKCS12_create("", "client", key.get(), cert.get(), chain.get(), 0, 0, 0, 0, 0), "PKCS12_create"));
  BioPtr out(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(i2d_PKCS12_bio(out.get(), p12.get()), "i2d_PKCS12_bio");
  return bioText(out.get());
}

SshKeyPair MakeSshKey() {
  KeyPtr key(check(EVP_RSA_gen(2048), "EVP_RSA_gen"));

  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey_traditional");

  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  check(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), "EVP_PKEY_get_bn_param");
  BnPtr modulus(n);
  check(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), "EVP_PKEY_get_bn_param");
  BnPtr exponent(e);

  std::string blob;
  appendSshString(blob, "ssh-rsa");
  appendSshString(blob, sshMpint(exponent.get()));
  appendSshString(blob, sshMpint(modulus.get()));
  return SshKeyPair{bioText(bio.get()), "ssh-rsa " + components::encodeBase64(blob)};
}

}  // namespace devcloud
