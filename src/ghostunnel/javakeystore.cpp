/*
 * Turns a Java keystore into PEM-style blocks, opening its private keys with the empty password.
 * readJavaKeystore moves one Reader through the entries, so fields must be read in exactly the
 * order the store holds them. A key entry goes to unprotectKey, which picks the scheme by object
 * identifier and charges the budget before the iterated one runs. Input that is cut short, damaged
 * or of another kind ends the reading without an error, and blocks already appended stay; the only
 * error returned is an exceeded budget.
 */
#include "ghostunnel/javakeystore.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "ghostunnel/openssl_ptr.h"

namespace ghostunnel {
namespace {

constexpr size_t sha1Size = 20;

// Big-endian reads over the store; any read past the end fails the rest.
class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}

  std::optional<uint64_t> number(size_t bytes) {
    // offset_ never passes the end, so this subtraction can't wrap, and a huge stated size is
    // compared with what is left instead of being added to the offset. A failed read leaves
    // offset_ unchanged.
    if (input_.size() - offset_ < bytes) return std::nullopt;
    uint64_t value = 0;
    // The bytes 00 00 01 2C give 1 * 256 + 44 = 300. At most 8 bytes fit the result.
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(input_[offset_ + i]);
    offset_ += bytes;
    return value;
  }
  std::optional<std::string_view> bytes(size_t size) {
    if (input_.size() - offset_ < size) return std::nullopt;
    std::string_view out = input_.substr(offset_, size);
    offset_ += size;
    return out;
  }
  // Java's writeUTF: a 16-bit length, then that many bytes.
  std::optional<std::string_view> utf() {
    auto size = number(2);
    if (!size) return std::nullopt;
    return bytes(static_cast<size_t>(*size));
  }
  // A 32-bit length, then that many bytes.
  std::optional<std::string_view> sized() {
    auto size = number(4);
    if (!size) return std::nullopt;
    return bytes(static_cast<size_t>(*size));
  }

 private:
  std::string_view input_;
  size_t offset_ = 0;
};

// Hashes the parts in order as if they were one string and returns the raw digest bytes, not hex
// text.
std::string digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, out, &size);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), size);
}

// JKS key protector: salt(20) | key XOR key stream | SHA-1(password | key).
std::optional<std::string> unprotectJks(std::string_view protectedKey) {
  // Without this check the subtraction below would wrap. An entry of 1,260 bytes splits into 20 of
  // salt, 1,220 of key and 20 of check value; exactly 40 bytes mean an empty key.
  if (protectedKey.size() < 2 * sha1Size) return std::nullopt;
  std::string_view salt = protectedKey.substr(0, sha1Size);
  std::string_view encrypted = protectedKey.substr(sha1Size, protectedKey.size() - 2 * sha1Size);
  std::string_view check = protectedKey.substr(protectedKey.size() - sha1Size);
  std::string key(encrypted);
  std::string stream = jksKeyStream(salt, key.size());
  // XOR with the same stream that hid the key restores it.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(key[i] ^ stream[i]);
  if (digest(EVP_sha1(), {key}) != check) return std::nullopt;  // another password, or damaged
  return key;
}

std::optional<std::string> unprotectPbeMd5TripleDes(const ASN1_TYPE* parameter, std::string_view encrypted) {
  if (parameter == nullptr) return std::nullopt;
  auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameter));
  if (pbe == nullptr) return std::nullopt;
  // Copied because the salt belongs to pbe, which is freed two lines further down.
  std::string salt(reinterpret_cast<const char*>(ASN1_STRING_get0_data(pbe->salt)), static_cast<size_t>(ASN1_STRING_length(pbe->salt)));
  long iterations = ASN1_INTEGER_get(pbe->iter);
  PBEPARAM_free(pbe);
  // The derivation splits the salt into two halves of 4 bytes and needs at least one round to
  // produce full digests. ASN1_INTEGER_get gives -1 for a count that doesn't fit a long, so that
  // is refused here as well.
  if (salt.size() != 8 || iterations <= 0) return std::nullopt;

  std::string keyAndIv = pbeMd5TripleDesKeyAndIv(salt, iterations);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Decryption may write up to one cipher block more than its input; 16 bytes are ample for the
  // 8-byte blocks of DES.
  std::string plain(encrypted.size() + 16, '\0');
  int written = 0;
  int last = 0;
  // The first 24 bytes are the three DES keys, the 8 after them the IV. The final step checks the
  // padding, which is where a key under another password usually fails.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(keyAndIv.data()),
                               reinterpret_cast<const unsigned char*>(keyAndIv.data() + 24)) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &written,
                              reinterpret_cast<const unsigned char*>(encrypted.data()), static_cast<int>(encrypted.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + written, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  // Removes the padding and the spare room: 24 encrypted bytes holding 20 of plain text give 16
  // from the update and 4 from the final step.
  plain.resize(static_cast<size_t>(written + last));
  return plain;
}

// Tells two failures apart: no key with overBudget false is a key that can't be opened, which the
// caller passes over, while overBudget true makes it give up the whole store.
struct Unprotected {
  std::optional<std::string> key;
  bool overBudget = false;
};

// The PKCS#8 private key inside a protected key entry (an EncryptedPrivateKeyInfo).
Unprotected unprotectKey(std::string_view entry, DerivationBudget& budget) {
  // d2i_X509_SIG moves the pointer it is given, so it gets a copy.
  const auto* p = reinterpret_cast<const unsigned char*>(entry.data());
  X509SigPtr info(d2i_X509_SIG(nullptr, &p, static_cast<long>(entry.size())));
  if (!info) return {};
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_get0(info.get(), &algorithm, &data);
  const ASN1_OBJECT* oid = nullptr;
  int parameterType = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&oid, &parameterType, &parameter, algorithm);
  char oidText[80];
  // The last argument asks for dotted numbers, the form of the two identifiers compared below,
  // even if OpenSSL has a name for the object.
  if (OBJ_obj2txt(oidText, sizeof oidText, oid, 1) <= 0) return {};
  std::string_view encrypted(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), static_cast<size_t>(ASN1_STRING_length(data)));

  std::string_view name(oidText);
  // The JKS key stream costs one SHA-1 per 20 key bytes: bounded by the input.
  if (name == jksKeyProtectorOid) return {unprotectJks(encrypted)};
  if (name == pbeWithMd5AndTripleDesOid) {
    if (parameterType != V_ASN1_SEQUENCE) return {};
    // Paid before the rounds run, since they are the expense being limited.
    if (!budget.spend(derivationWork(algorithm))) return {std::nullopt, true};
    // A stack wrapper that lends the parameter to the unpacking call. The sequence still belongs
    // to info, so it must not be freed through wrapped, and info must live until the call returns.
    ASN1_TYPE wrapped;
    wrapped.type = V_ASN1_SEQUENCE;
    wrapped.value.sequence = static_cast<ASN1_STRING*>(const_cast<void*>(parameter));
    return {unprotectPbeMd5TripleDes(&wrapped, encrypted)};
  }
  return {};
}

bool isCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert != nullptr;
}

// One certificate of an entry: its type name (version 2 stores only), then its bytes.
std::optional<std::string_view> readCertificate(Reader& in, uint64_t version) {
  if (version == 2) {
    auto type = in.utf();
    if (!type || *type != "X.509") return std::nullopt;
  }
  auto der = in.sized();
  // Parsing here keeps bytes that aren't a certificate from being passed on under a CERTIFICATE
  // label.
  if (!der || !isCertificate(*der)) return std::nullopt;
  return der;
}

}  // namespace

std::string jksKeyStream(std::string_view salt, size_t size) {
  std::string stream;
  std::string previous(salt);
  // Each round adds 20 bytes, so a key of 50 bytes takes three rounds and the 60 bytes are cut to
  // 50. The salt itself is not part of the stream.
  while (stream.size() < size) {
    previous = digest(EVP_sha1(), {previous});  // the empty password adds no bytes in front
    stream += previous;
  }
  stream.resize(size);
  return stream;
}

std::string pbeMd5TripleDesKeyAndIv(std::string salt, long iterations) {
  // Equal salt halves would give equal key halves: the first half is reversed.
  if (salt.compare(0, 4, salt, 4, 4) == 0) std::reverse(salt.begin(), salt.begin() + 4);
  // One context and one fetched digest for all rounds: the rounds are the
  // whole cost of opening such a key.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out;
  // Each salt half is hashed on its own into 16 bytes, 32 in all: the key takes the first digest
  // and half of the second, and the IV is the rest.
  for (int half = 0; half < 2; ++half) {
    unsigned char hashed[EVP_MAX_MD_SIZE];
    std::memcpy(hashed, salt.data() + half * 4, 4);
    unsigned int size = 4;
    for (long i = 0; i < iterations; ++i) {  // password bytes: none
      EVP_DigestInit_ex2(ctx, md5, nullptr);
      // size is 4 in the first round, for the salt half, and 16 afterwards, as each round hashes
      // the digest before it.
      EVP_DigestUpdate(ctx, hashed, size);
      EVP_DigestFinal_ex(ctx, hashed, &size);
    }
    out.append(reinterpret_cast<const char*>(hashed), size);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md5);
  return out;
}

common::Error readJavaKeystore(std::string_view input, DerivationBudget& budget, std::vector<PemBlock>& blocks) {
  Reader in(input);
  auto magic = in.number(4);
  auto version = in.number(4);
  auto count = in.number(4);
  if (!magic || (*magic != jksMagic && *magic != jceksMagic) || !version || (*version != 1 && *version != 2) || !count)
    return common::NoError;

  // The stated count reserves no memory; an inflated one just runs into the end of the input and
  // breaks out.
  for (uint64_t entry = 0; entry < *count; ++entry) {
    auto tag = in.number(4);
    auto alias = in.utf();
    auto date = in.number(8);
    if (!tag || !alias || !date) break;
    if (*tag == 1) {  // private key and its chain
      auto protectedKey = in.sized();
      auto chainLength = in.number(4);
      if (!protectedKey || !chainLength) break;
      std::vector<PemBlock> chain;
      for (uint64_t i = 0; i < *chainLength; ++i) {
        // The chain is read before the key is opened, so a bad certificate ends the reading with
        // no budget spent on this entry and none of its blocks appended.
        auto der = readCertificate(in, *version);
        if (!der) return common::NoError;
        chain.push_back({"CERTIFICATE", std::string(*der)});
      }
      Unprotected key = unprotectKey(*protectedKey, budget);
      if (key.overBudget) return budget.exceededError();
      // A key that can't be opened is left out, but its chain is still delivered and reading goes
      // on with the next entry.
      if (key.key) blocks.push_back({"PRIVATE KEY", std::move(*key.key)});
      for (auto& cert : chain) blocks.push_back(std::move(cert));
    } else if (*tag == 2) {  // trusted certificate
      auto der = readCertificate(in, *version);
      if (!der) break;
      blocks.push_back({"CERTIFICATE", std::string(*der)});
    } else {
      break;  // a secret key (Java-serialised) or something we don't know
    }
  }
  return common::NoError;
}

}  // namespace ghostunnel
