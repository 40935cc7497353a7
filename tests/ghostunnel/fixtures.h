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

// PKCS#12 with the empty password and a layout of our choice, made by
// OpenSSL's writer: PBE iterations (0: its default), MAC iterations (-1: no
// MAC), and whether the key and the certificates are left unencrypted.
struct Pkcs12Layout {
  int iterations = 0;
  int macIterations = 0;
  bool plainKey = false;
  bool plainCertificates = false;
};
std::string pkcs12WithLayout(const devcloud::Identity& identity, const std::string& caPem, const Pkcs12Layout& layout);

// PKCS#12 stores that state a key-derivation work of our choice at one
// place. Only the statement matters: nothing is derived while they are
// made, and the protected bytes are junk.
enum class StatedWork {
  Mac,                         // the MAC's iteration count (its value is junk)
  EncryptedPart,               // an encrypted part, PKCS#12 PBE
  ShroudedKey,                 // the key, PKCS#12 PBE
  ShroudedKeyPbkdf2,           // the key, PBES2 with PBKDF2
  ShroudedKeyScrypt,           // the key, PBES2 with scrypt: N = 16384, r = 8, p to reach the work
  ShroudedKeyInEncryptedPart,  // the key, PKCS#12 PBE, inside a part encrypted with 1 iteration
};
std::string pkcs12StatingWork(StatedWork where, long work);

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
  // A JCEKS key entry whose PBEWithMD5AndTripleDES parameters state the
  // iteration count; its encrypted key is junk and it has no chain.
  void AddKeyStatingIterations(const std::string& alias, long iterations);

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
