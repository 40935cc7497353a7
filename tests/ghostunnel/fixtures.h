#pragma once

// Keystore fixtures made in memory from the dev cloud's credentials: the
// DER, PKCS#7, JKS and JCEKS forms that the reader must understand.

#include <string>
#include <vector>

#include "devcloud/credentials/credentials.h"

namespace ghostunnel::fixtures {

// The DER bytes of the first certificate / of the private key (PKCS#8).
std::string certificateDer(const std::string& certificatePem);
std::string privateKeyDer(const std::string& privateKeyPem);

// A PKCS#7 SignedData envelope that only carries the certificates.
std::string pkcs7Certificates(const std::vector<std::string>& certificatePems);

// PKCS#12 protected by a password of our choice (the reader only tries the empty one).
std::string pkcs12WithPassword(const devcloud::Identity& identity, const std::string& password);

// Writes Java keystores with the empty password: JKS protects keys with its
// own SHA-1 key stream, JCEKS with PBEWithMD5AndTripleDES.
class JavaKeystoreWriter {
 public:
  enum class Kind { Jks, Jceks };
  explicit JavaKeystoreWriter(Kind kind) : kind_(kind) {}

  void AddPrivateKey(const std::string& alias, const std::string& privateKeyPem, const std::vector<std::string>& chainPems);
  void AddTrustedCertificate(const std::string& alias, const std::string& certificatePem);
  // A JCEKS secret-key entry: a Java-serialised object we write as opaque bytes.
  void AddSecretKey(const std::string& alias);

  std::string Bytes() const;

 private:
  void u16(size_t v);
  void u32(size_t v);
  void u64(std::uint64_t v);
  void utf(const std::string& text);
  void sized(const std::string& bytes);
  void entryHeader(std::uint32_t tag, const std::string& alias);
  std::string protectKey(const std::string& pkcs8) const;

  Kind kind_;
  std::uint32_t count_ = 0;
  std::string entries_;
};

}  // namespace ghostunnel::fixtures
