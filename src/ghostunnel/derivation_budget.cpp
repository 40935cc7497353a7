/*
 * Puts a price on a password-based algorithm before it is run and keeps the balance that such
 * prices are taken from. derivationWork chooses the parameter layout by the algorithm's
 * identifier, unpacks it and passes the stated counts through iterationWork; the caller hands the
 * result to spend before deriving anything. Absent or unreadable parameters cost 1, so no price is
 * zero or negative.
 */
#include "ghostunnel/derivation_budget.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <limits>

namespace ghostunnel {

namespace {

constexpr std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();

// Stops at the 64-bit maximum instead of overflowing. b must be at least 1, which iterationWork
// ensures: 2^40 times 2^30 is capped, because 2^40 exceeds the quotient 2^33 - 1.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) { return a > unbounded / b ? unbounded : a * b; }

// Owns one unpacked OpenSSL structure, so each early return frees it; the free functions used here
// accept null.
template <class Parameters>
struct Unpacked {
  Parameters* value;
  void (*free)(Parameters*);
  ~Unpacked() { free(value); }
};

std::int64_t keyFunctionWork(const X509_ALGOR* keyFunction) {
  if (keyFunction == nullptr || keyFunction->parameter == nullptr) return 1;
  switch (OBJ_obj2nid(keyFunction->algorithm)) {
    case NID_id_pbkdf2: {
      Unpacked<PBKDF2PARAM> kdf{
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), keyFunction->parameter)), PBKDF2PARAM_free};
      return kdf.value == nullptr ? 1 : iterationWork(kdf.value->iter);
    }
    case NID_id_scrypt: {
      Unpacked<SCRYPT_PARAMS> scrypt{
          static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), keyFunction->parameter)),
          SCRYPT_PARAMS_free};
      if (scrypt.value == nullptr) return 1;
      // For N = 16384, r = 8 and p = 1 this gives 131072.
      return saturatingProduct(saturatingProduct(iterationWork(scrypt.value->costParameter), iterationWork(scrypt.value->blockSize)),
                               iterationWork(scrypt.value->parallelizationParameter));
    }
    default: return 1;
  }
}

}  // namespace

std::int64_t iterationWork(const ASN1_INTEGER* count) {
  if (count == nullptr) return 1;
  std::int64_t value = 0;
  if (ASN1_INTEGER_get_int64(&value, count) != 1) return unbounded;
  return value < 1 ? 1 : value;
}

bool DerivationBudget::spend(std::int64_t iterations) {
  // Comparing before subtracting keeps left_ from going negative: with 2,000,000 left, a request
  // for 2,500,000 is refused, yet a later one for 2,000,000 still passes.
  if (iterations > left_) return false;
  left_ -= iterations;
  return true;
}

std::string DerivationBudget::exceededError() const {
  return "keystore asks for more key-derivation work than allowed (over " + std::to_string(total_) + " iterations)";
}

std::int64_t derivationWork(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return 1;
  const ASN1_OBJECT* oid = nullptr;
  int parameterType = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&oid, &parameterType, &parameter, algorithm);
  if (parameterType != V_ASN1_SEQUENCE || parameter == nullptr) return 1;
  const auto* sequence = static_cast<const ASN1_STRING*>(parameter);
  if (OBJ_obj2nid(oid) == NID_pbes2) {
    Unpacked<PBE2PARAM> pbes2{static_cast<PBE2PARAM*>(ASN1_item_unpack(sequence, ASN1_ITEM_rptr(PBE2PARAM))), PBE2PARAM_free};
    return pbes2.value == nullptr ? 1 : keyFunctionWork(pbes2.value->keyfunc);
  }
  // PKCS#12 and PKCS#5 v1.5 schemes, and Java's PBEWithMD5AndTripleDES: salt and count.
  Unpacked<PBEPARAM> pbe{static_cast<PBEPARAM*>(ASN1_item_unpack(sequence, ASN1_ITEM_rptr(PBEPARAM))), PBEPARAM_free};
  return pbe.value == nullptr ? 1 : iterationWork(pbe.value->iter);
}

}  // namespace ghostunnel
