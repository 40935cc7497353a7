#include "ghostunnel/keystore.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <optional>

#include "ghostunnel/derivation_budget.h"
#include "ghostunnel/javakeystore.h"
#include "ghostunnel/pkcs12keystore.h"
#include "ghostunnel/openssl_ptr.h"

namespace ghostunnel {

std::string openSslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    if (text != nullptr) reason = text;
  }
  ERR_clear_error();
  return reason;
}

namespace {

uint32_t bigEndian32(std::string_view input) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(input[static_cast<size_t>(i)]);
  return value;
}

// The tag of the first element inside the outer DER SEQUENCE, or -1.
int firstInnerTag(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return -1;
  auto lengthByte = static_cast<unsigned char>(der[1]);
  size_t header = 2;
  if (lengthByte & 0x80) header += lengthByte & 0x7f;  // long form: that many length bytes follow
  if (lengthByte == 0x80) return -1;                    // indefinite length is not DER
  if (der.size() <= header) return -1;
  return static_cast<unsigned char>(der[header]);
}

std::vector<PemBlock> readDerCertificates(std::string_view input) {
  std::vector<PemBlock> blocks;
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const auto* end = p + input.size();
  while (p < end) {
    const unsigned char* start = p;
    X509Ptr cert(d2i_X509(nullptr, &p, end - p));
    if (!cert) break;
    blocks.push_back({"CERTIFICATE", std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start))});
  }
  return blocks;
}

std::vector<PemBlock> readPkcs7(std::string_view input) {
  std::vector<PemBlock> blocks;
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(input.size())));
  if (!p7) return blocks;
  STACK_OF(X509)* certs = nullptr;
  if (PKCS7_type_is_signed(p7.get()) && p7->d.sign != nullptr) certs = p7->d.sign->cert;
  if (PKCS7_type_is_signedAndEnveloped(p7.get()) && p7->d.signed_and_enveloped != nullptr)
    certs = p7->d.signed_and_enveloped->cert;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i)
    blocks.push_back({"CERTIFICATE", derOf(sk_X509_value(certs, i), i2d_X509)});
  return blocks;
}

}  // namespace

KeystoreFormat guessKeystoreFormat(std::string_view input) {
  size_t text = input.find_first_not_of(" \t\r\n");
  if (text != std::string_view::npos && input.substr(text).starts_with("-----BEGIN ")) return KeystoreFormat::Pem;
  if (input.size() >= 4) {
    uint32_t magic = bigEndian32(input);
    if (magic == jksMagic) return KeystoreFormat::Jks;
    if (magic == jceksMagic) return KeystoreFormat::Jceks;
  }
  switch (firstInnerTag(input)) {
    case 0x02: return KeystoreFormat::Pkcs12;  // PFX: SEQUENCE { version INTEGER, ... }
    case 0x06: return KeystoreFormat::Pkcs7;   // ContentInfo: SEQUENCE { contentType OID, ... }
    case 0x30: return KeystoreFormat::Der;     // Certificate: SEQUENCE { tbsCertificate SEQUENCE, ... }
    default: break;
  }
  // PEM text may carry lines before its first block ("Bag Attributes" and the like).
  if (input.find("-----BEGIN ") != std::string_view::npos) return KeystoreFormat::Pem;
  return KeystoreFormat::Unknown;
}

common::Error readKeystore(std::string_view input, std::vector<PemBlock>& blocks) {
  std::vector<PemBlock> found;
  DerivationBudget budget;
  common::Error err;
  switch (guessKeystoreFormat(input)) {
    case KeystoreFormat::Unknown: return "unable to guess format for input stream";
    case KeystoreFormat::Pem: found = decodePemBlocks(input); break;
    case KeystoreFormat::Der: found = readDerCertificates(input); break;
    case KeystoreFormat::Pkcs7: found = readPkcs7(input); break;
    case KeystoreFormat::Pkcs12: err = readPkcs12(input, budget, found); break;
    case KeystoreFormat::Jks:
    case KeystoreFormat::Jceks: err = readJavaKeystore(input, budget, found); break;
  }
  ERR_clear_error();
  if (err) return err;
  blocks.insert(blocks.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return common::NoError;
}

std::string encodePem(const PemBlock& block) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), block.Type.c_str(), "", reinterpret_cast<const unsigned char*>(block.Bytes.data()),
                static_cast<long>(block.Bytes.size()));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

namespace {

constexpr std::string_view pemBegin = "-----BEGIN ";
constexpr std::string_view pemEnd = "-----END ";

// The one block of a text that holds a BEGIN line, its body and its END line.
std::optional<PemBlock> decodePemBlock(std::string_view text) {
  BioPtr bio = memoryBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) return std::nullopt;
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

std::vector<PemBlock> decodePemBlocks(std::string_view text) {
  // Each block is cut out from its BEGIN line to the END line that follows
  // and decoded on its own, so a damaged block (a bad body, a wrong or
  // missing END line) is skipped and the blocks after it are still read.
  // Every search goes forward only: linear in the text.
  std::vector<PemBlock> blocks;
  size_t begin = text.find(pemBegin);
  size_t end = text.find(pemEnd, begin == std::string_view::npos ? text.size() : begin);
  while (begin != std::string_view::npos && end != std::string_view::npos) {
    size_t nextBegin = text.find(pemBegin, begin + 1);
    if (nextBegin < end) {  // this block has no END line of its own
      begin = nextBegin;
      continue;
    }
    size_t lineEnd = text.find('\n', end);
    size_t blockEnd = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    if (auto block = decodePemBlock(text.substr(begin, blockEnd - begin))) blocks.push_back(std::move(*block));
    begin = nextBegin;
    if (begin != std::string_view::npos && begin < blockEnd) begin = text.find(pemBegin, blockEnd);
    end = begin == std::string_view::npos ? std::string_view::npos : text.find(pemEnd, begin);
  }
  ERR_clear_error();  // damaged blocks leave their reasons behind
  return blocks;
}

}  // namespace ghostunnel
