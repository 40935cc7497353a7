/*
 * Builds certificates, keys and keystores as byte strings in memory: plain DER, PKCS#7, PKCS#12
 * and the two Java keystore formats. PEM text is read into OpenSSL objects, der() encodes them,
 * and the function that made them frees them. Some stores are complete; others only state an
 * amount of key derivation work and hold random bytes where the ciphertext belongs, so making them
 * stays cheap however large the number. JavaKeystoreWriter collects entries in a buffer, and
 * Bytes() adds the header and the digest around them.
 */
#include "fixtures.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace ghostunnel::fixtures {
namespace {

// The caller owns the result. The BIO reads pem in place without a copy, so it is freed before
// returning. Input that does not parse throws and never yields null.
X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("fixture: bad certificate PEM");
  return cert;
}

// Like readCert, for an unencrypted key: with neither callback nor password, OpenSSL would ask for
// a passphrase at the terminal.
EVP_PKEY* readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("fixture: bad key PEM");
  return key;
}

// Encodes with OpenSSL's two-call i2d convention. T and U are deduced separately because an
// encoder may take a const pointer while the object passed is not const.
template <class T, class U>
std::string der(T* object, int (*encode)(U*, unsigned char**)) {
  // With a null output the encoder only returns the length.
  int size = encode(object, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  // The encoder moves this pointer past the bytes it writes, so it gets a copy and not the
  // string's own pointer.
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  encode(object, &p);
  return out;
}

// Returns the raw digest, 20 bytes for SHA-1 and 16 for MD5. It may contain zero bytes, so the
// length is passed to the string explicitly.
std::string hash(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// Supplies salts and junk, so stores built with it differ from run to run and cannot be compared
// byte for byte.
std::string randomBytes(int size) {
  std::string out(static_cast<size_t>(size), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

}  // namespace

std::string certificateDer(const std::string& certificatePem) {
  X509* cert = readCert(certificatePem);
  std::string out = der(cert, i2d_X509);
  X509_free(cert);
  return out;
}

// Gives the unencrypted PKCS#8 form, which is also what protectKey takes as its input.
std::string privateKeyDer(const std::string& privateKeyPem) {
  EVP_PKEY* key = readKey(privateKeyPem);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  std::string out = der(info, i2d_PKCS8_PRIV_KEY_INFO);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return out;
}

// A signed-data structure without signers, used purely to carry certificates. An empty list gives
// one with no certificates.
std::string pkcs7Certificates(const std::vector<std::string>& certificatePems) {
  PKCS7* p7 = PKCS7_new();
  // The type has to be set first, since it allocates the part that the content and the
  // certificates go into.
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (const auto& pem : certificatePems) {
    X509* cert = readCert(pem);
    // Takes a reference of its own, so the one held here is still released.
    PKCS7_add_certificate(p7, cert);
    X509_free(cert);
  }
  std::string out = der(p7, i2d_PKCS7);
  PKCS7_free(p7);
  return out;
}

std::string pkcs12WithPassword(const devcloud::Identity& identity, const std::string& password) {
  EVP_PKEY* key = readKey(identity.privateKeyPem);
  X509* cert = readCert(identity.certificatePem);
  // The zeros leave the algorithms and iteration counts to OpenSSL's defaults.
  PKCS12* p12 = PKCS12_create(password.c_str(), "client", key, cert, nullptr, 0, 0, 0, 0, 0);
  std::string out = der(p12, i2d_PKCS12);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Like pkcs12WithPassword, but with an empty password, a CA certificate in the chain, and
// encryption and iteration counts chosen by layout.
std::string pkcs12WithLayout(const devcloud::Identity& identity, const std::string& caPem, const Pkcs12Layout& layout) {
  EVP_PKEY* key = readKey(identity.privateKeyPem);
  X509* cert = readCert(identity.certificatePem);
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The stack now owns this certificate; sk_X509_pop_free below releases both.
  sk_X509_push(chain, readCert(caPem));
  // An algorithm of -1 stores that part unencrypted, 0 takes OpenSSL's default. Key, certificate
  // and chain remain ours to free.
  PKCS12* p12 = PKCS12_create("", "client", key, cert, chain, layout.plainKey ? -1 : 0, layout.plainCertificates ? -1 : 0,
                              layout.iterations, layout.macIterations, 0);
  if (p12 == nullptr) throw std::runtime_error("fixture: PKCS12_create failed");
  std::string out = der(p12, i2d_PKCS12);
  PKCS12_free(p12);
  sk_X509_pop_free(chain, X509_free);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

namespace {

// An EncryptedPrivateKeyInfo with the given algorithm (taken over) and junk for the key.
X509_SIG* junkEncryptedKey(X509_ALGOR* algorithm) {
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* slot = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  // slot and data point into sig, so filling them fills sig, and they are released with it.
  X509_SIG_getm(sig, &slot, &data);
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm);
  // slot takes ownership of what it is given, while oid and value still belong to algorithm, so
  // both are duplicated. Parameters that are not a SEQUENCE are dropped.
  X509_ALGOR_set0(slot, OBJ_dup(oid), type, type == V_ASN1_SEQUENCE ? ASN1_STRING_dup(static_cast<const ASN1_STRING*>(value)) : nullptr);
  X509_ALGOR_free(algorithm);
  // 64 is a multiple of both the 8-byte 3DES block and the 16-byte AES block, so the length is
  // plausible for either cipher.
  std::string junk = randomBytes(64);
  ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(junk.data()), static_cast<int>(junk.size()));
  return sig;
}

// Ownership passes down the line: the key takes over algorithm, the bag takes over the key and the
// stack holds the bag. Freeing the stack with its elements releases everything.
STACK_OF(PKCS12_SAFEBAG) * shroudedKeyBags(X509_ALGOR* algorithm) {
  STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
  sk_PKCS12_SAFEBAG_push(bags, PKCS12_SAFEBAG_create0_pkcs8(junkEncryptedKey(algorithm)));
  return bags;
}

// Only writes the parameters down and derives no key, so a huge count costs nothing here. The null
// salt asks for 8 random bytes.
X509_ALGOR* pkcs12Pbe(long iterations) {
  return PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, static_cast<int>(iterations), nullptr, 8);
}

// A store of the given parts, without a MAC.
std::string storeOf(std::vector<PKCS7*> parts) {
  STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
  for (PKCS7* part : parts) sk_PKCS7_push(safes, part);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  // The parts are already encoded into p12. This frees them too, so callers hand over their parts
  // and must not use them afterwards.
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (p12 == nullptr) throw std::runtime_error("fixture: PKCS12_add_safes failed");
  std::string out = der(p12, i2d_PKCS12);
  PKCS12_free(p12);
  return out;
}

// Packs the bags unencrypted. They are encoded into the part, so the stack is freed here and
// callers give it up.
PKCS7* dataPart(STACK_OF(PKCS12_SAFEBAG) * bags) {
  PKCS7* part = PKCS12_pack_p7data(bags);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  return part;
}

}  // namespace

// Places the stated work in one spot of a PKCS#12 store: the MAC, an encrypted part, or a key bag
// under one of several derivations. Apart from the scrypt case, work is the iteration count itself
// and is narrowed to int.
std::string pkcs12StatingWork(StatedWork where, long work) {
  switch (where) {
    case StatedWork::Mac: {
      // A real store of one certificate, then a MAC whose count is stated and whose value is left empty.
      X509* cert = readCert(devcloud::CertificateAuthority::Create("stated work").CertificatePem());
      // Both counts are 1 to keep this cheap. The MAC made here is replaced by the next call.
      PKCS12* p12 = PKCS12_create("", "ca", nullptr, cert, nullptr, 0, 0, 1, 1, 0);
      PKCS12_setup_mac(p12, static_cast<int>(work), nullptr, 8, EVP_sha256());
      std::string out = der(p12, i2d_PKCS12);
      PKCS12_free(p12);
      X509_free(cert);
      return out;
    }
    case StatedWork::EncryptedPart: {
      PKCS7* part = PKCS7_new();
      PKCS7_set_type(part, NID_pkcs7_encrypted);
      PKCS7_ENC_CONTENT* content = part->d.encrypted->enc_data;
      // A new encrypted part comes with an allocated algorithm, which would leak if it were just
      // overwritten.
      X509_ALGOR_free(content->algorithm);
      content->algorithm = pkcs12Pbe(work);
      std::string junk = randomBytes(64);
      // The ciphertext field is optional and starts out null, so it must be allocated before it is
      // set.
      content->enc_data = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(content->enc_data, reinterpret_cast<const unsigned char*>(junk.data()), static_cast<int>(junk.size()));
      return storeOf({part});
    }
    case StatedWork::ShroudedKey: return storeOf({dataPart(shroudedKeyBags(pkcs12Pbe(work)))});
    case StatedWork::ShroudedKeyPbkdf2:
      return storeOf(
          {dataPart(shroudedKeyBags(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(work), nullptr, 8, nullptr, NID_hmacWithSHA256)))});
    case StatedWork::ShroudedKeyScrypt: {
      const long n = 16384;
      const long r = 8;
      // Work is counted as n * r * p, and p is rounded up so that the stated amount is not below
      // the request. With n * r = 131072, a work of 1000000 gives p = 8, which states 1048576.
      const long p = (work + n * r - 1) / (n * r);
      return storeOf({dataPart(shroudedKeyBags(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 8, nullptr, n, r, p)))});
    }
    case StatedWork::ShroudedKeyInEncryptedPart: {
      STACK_OF(PKCS12_SAFEBAG)* bags = shroudedKeyBags(pkcs12Pbe(work));
      // This outer encryption is real and uses 1 iteration, so the large count shows up only after
      // the part has been decrypted.
      PKCS7* part = PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr, 0, nullptr, 8, 1, bags);
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
      return storeOf({part});
    }
  }
  throw std::logic_error("fixture: unknown place");
}

// Big-endian, as Java's DataOutputStream writes it. Bits above the low 16 are lost, so v must stay
// below 65536.
void JavaKeystoreWriter::u16(size_t v) {
  entries_ += static_cast<char>((v >> 8) & 0xff);
  entries_ += static_cast<char>(v & 0xff);
}

void JavaKeystoreWriter::u32(size_t v) {
  // Highest byte first: 300 is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) entries_ += static_cast<char>((v >> shift) & 0xff);
}

void JavaKeystoreWriter::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) entries_ += static_cast<char>((v >> shift) & 0xff);
}

// The length prefix counts bytes, not characters. Java reads modified UTF-8 here, which equals
// plain text for ASCII without NUL.
void JavaKeystoreWriter::utf(const std::string& text) {
  u16(text.size());
  entries_ += text;
}

void JavaKeystoreWriter::sized(const std::string& bytes) {
  u32(bytes.size());
  entries_ += bytes;
}

// Opens an entry and counts it for the header, so the caller must append the body that belongs to
// the tag: 1 for a private key, 2 for a trusted certificate, 3 for a secret key.
void JavaKeystoreWriter::entryHeader(std::uint32_t tag, const std::string& alias) {
  ++count_;
  u32(tag);
  utf(alias);
  u64(1'700'000'000'000ULL);  // creation date, milliseconds since 1970
}

// An EncryptedPrivateKeyInfo as Java writes it for the empty password.
std::string JavaKeystoreWriter::protectKey(const std::string& pkcs8) const {
  X509_SIG* info = X509_SIG_new();
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(info, &algorithm, &data);
  std::string encrypted;
  if (kind_ == Kind::Jks) {
    // salt | key XOR SHA-1 chain from the salt | SHA-1 of the key
    std::string salt = randomBytes(20);
    std::string stream;
    // Each digest is the hash of the one before, starting from the salt, as an empty password adds
    // no bytes. A 50-byte key takes three digests, 60 bytes, of which the last 10 go unused.
    for (std::string digest = salt; stream.size() < pkcs8.size();) stream += (digest = hash(EVP_sha1(), digest));
    std::string masked = pkcs8;
    for (size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ stream[i]);
    // The result is 40 bytes longer than the key. The digest at the end lets a reader tell whether
    // unmasking worked.
    encrypted = salt + masked + hash(EVP_sha1(), pkcs8);
    X509_ALGOR_set0(algorithm, OBJ_txt2obj("1.3.6.1.4.1.42.2.17.1.1", 1), V_ASN1_NULL, nullptr);
  } else {
    // PBEWithMD5AndTripleDES: each salt half hashed (MD5, iterated) gives 16
    // bytes; together the 3DES key (24) and IV (8).
    const long iterations = 1000;
    std::string salt = randomBytes(8);
    std::string keyAndIv;
    for (int half = 0; half < 2; ++half) {
      // Half 0 is salt bytes 0 to 3 and half 1 is bytes 4 to 7. Each ends as a 16-byte digest, 32
      // bytes in all.
      std::string h = salt.substr(static_cast<size_t>(half) * 4, 4);
      for (long i = 0; i < iterations; ++i) h = hash(EVP_md5(), h);
      keyAndIv += h;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // CBC padding adds 1 to 8 bytes with this cipher, so 16 spare ones are enough. A 50-byte key
    // becomes 56 bytes, and the resize below cuts the rest.
    std::string out(pkcs8.size() + 16, '\0');
    int written = 0;
    int last = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(keyAndIv.data()),
                       reinterpret_cast<const unsigned char*>(keyAndIv.data() + 24));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written, reinterpret_cast<const unsigned char*>(pkcs8.data()),
                      static_cast<int>(pkcs8.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(written + last));
    encrypted = out;

    PBEPARAM* pbe = PBEPARAM_new();
    ASN1_OCTET_STRING_set(pbe->salt, reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()));
    ASN1_INTEGER_set(pbe->iter, iterations);
    // Encodes the salt and count into a new string, so pbe can be freed. X509_ALGOR_set0 then
    // takes the string over.
    ASN1_STRING* parameters = ASN1_item_pack(pbe, ASN1_ITEM_rptr(PBEPARAM), nullptr);
    PBEPARAM_free(pbe);
    X509_ALGOR_set0(algorithm, OBJ_txt2obj("1.3.6.1.4.1.42.2.19.1", 1), V_ASN1_SEQUENCE, parameters);
  }
  ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(encrypted.data()), static_cast<int>(encrypted.size()));
  std::string out = der(info, i2d_X509_SIG);
  X509_SIG_free(info);
  return out;
}

// Writes header, protected key, chain length and then each certificate behind its type name. The
// chain keeps the order given and may be empty.
void JavaKeystoreWriter::AddPrivateKey(const std::string& alias, const std::string& privateKeyPem, const std::vector<std::string>& chainPems) {
  entryHeader(1, alias);
  sized(protectKey(privateKeyDer(privateKeyPem)));
  u32(chainPems.size());
  for (const auto& pem : chainPems) {
    utf("X.509");
    sized(certificateDer(pem));
  }
}

void JavaKeystoreWriter::AddTrustedCertificate(const std::string& alias, const std::string& certificatePem) {
  entryHeader(2, alias);
  utf("X.509");
  sized(certificateDer(certificatePem));
}

// Has the layout of AddPrivateKey, but the key is junk and no iteration is run. The algorithm is
// the one protectKey uses for the non-Jks kind, whichever kind this writer has.
void JavaKeystoreWriter::AddKeyStatingIterations(const std::string& alias, long iterations) {
  entryHeader(1, alias);
  PBEPARAM* pbe = PBEPARAM_new();
  std::string salt = randomBytes(8);
  ASN1_OCTET_STRING_set(pbe->salt, reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()));
  ASN1_INTEGER_set(pbe->iter, iterations);
  X509_ALGOR* algorithm = X509_ALGOR_new();
  X509_ALGOR_set0(algorithm, OBJ_txt2obj("1.3.6.1.4.1.42.2.19.1", 1), V_ASN1_SEQUENCE, ASN1_item_pack(pbe, ASN1_ITEM_rptr(PBEPARAM), nullptr));
  PBEPARAM_free(pbe);
  // Takes over algorithm, so only sig is left to free.
  X509_SIG* sig = junkEncryptedKey(algorithm);
  sized(der(sig, i2d_X509_SIG));
  X509_SIG_free(sig);
  u32(0);  // no chain
}

void JavaKeystoreWriter::AddSecretKey(const std::string& alias) {
  entryHeader(3, alias);
  // The explicit length is needed because the literal contains a zero byte, where a plain
  // conversion would stop.
  entries_ += std::string("\xac\xed\x00\x05", 4);  // Java serialisation stream magic; the object follows
}

// Leaves the writer unchanged, so more entries can be added afterwards and Bytes() called again.
std::string JavaKeystoreWriter::Bytes() const {
  std::string out;
  std::uint32_t magic = kind_ == Kind::Jks ? 0xFEEDFEED : 0xCECECECE;
  // The header is 12 bytes, big-endian: magic, format version 2 and the number of entries.
  for (std::uint32_t v : {magic, 2u, count_})
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  // Entries must be in place before the digest is taken, as it covers header and entries and comes
  // last.
  out += entries_;
  // Integrity digest: SHA-1 over the password (none), "Mighty Aphrodite" and the store.
  out += hash(EVP_sha1(), "Mighty Aphrodite" + out);
  return out;
}

}  // namespace ghostunnel::fixtures
