/*
 * Opens a PKCS#12 store and appends its certificates and private key to the caller's blocks. The
 * password is settled first, because decrypting the safes depends on it; then each safe is
 * unpacked and its bags are walked, recursing where bags nest. One budget and one StoreContents
 * pass through the whole walk, and the first result other than Done stops it. Blocks are appended
 * only after a complete walk, so a store that fails halfway adds nothing.
 */
#include "ghostunnel/pkcs12keystore.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "ghostunnel/openssl_ptr.h"

namespace ghostunnel {
namespace {

// Owns what the walk has gathered so far; a null key means that no key bag has been read yet.
struct StoreContents {
  KeyPtr key;
  std::vector<X509Ptr> certificates;
};

// Why the walk stopped: the store does not open, or its derivations would cost too much.
enum class Walk { Done, Fault, OverBudget };

// Declared ahead because readBag and readBags call each other for nested bags.
Walk readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, DerivationBudget& budget, StoreContents& out);

// An absent attribute passes: only one that is present with another ASN.1 type is refused.
bool hasAttributeOfType(const PKCS12_SAFEBAG* bag, int attribute, int type) {
  const ASN1_TYPE* value = PKCS12_SAFEBAG_get0_attr(bag, attribute);
  return value == nullptr || value->type == type;
}

Walk readBag(const PKCS12_SAFEBAG* bag, const char* password, DerivationBudget& budget, StoreContents& out) {
  // Attributes of the wrong type make the store unreadable, as for OpenSSL's own reader.
  if (!hasAttributeOfType(bag, NID_friendlyName, V_ASN1_BMPSTRING) || !hasAttributeOfType(bag, NID_localKeyID, V_ASN1_OCTET_STRING))
    return Walk::Fault;
  switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag: {
      if (out.key) return Walk::Done;  // the first key is the one
      out.key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
      return out.key ? Walk::Done : Walk::Fault;
    }
    case NID_pkcs8ShroudedKeyBag: {
      // Checked before the budget, so a second encrypted key costs no derivation and can't fail
      // the store.
      if (out.key) return Walk::Done;
      const X509_ALGOR* algorithm = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
      if (!budget.spend(derivationWork(algorithm))) return Walk::OverBudget;
      PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password, -1);
      if (info == nullptr) return Walk::Fault;
      out.key.reset(EVP_PKCS82PKEY(info));
      // EVP_PKCS82PKEY builds a separate key, so the decrypted structure is still ours to free,
      // also when the conversion failed.
      PKCS8_PRIV_KEY_INFO_free(info);
      return out.key ? Walk::Done : Walk::Fault;
    }
    case NID_certBag: {
      // Other certificate kinds are passed over without failing the store.
      if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return Walk::Done;
      X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
      if (!cert) return Walk::Fault;
      out.certificates.push_back(std::move(cert));
      return Walk::Done;
    }
    case NID_safeContentsBag: return readBags(PKCS12_SAFEBAG_get0_safes(bag), password, budget, out);
    default: return Walk::Done;
  }
}

Walk readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, DerivationBudget& budget, StoreContents& out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    Walk walk = readBag(sk_PKCS12_SAFEBAG_value(bags, i), password, budget, out);
    if (walk != Walk::Done) return walk;
  }
  return Walk::Done;
}

using SafeBags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), decltype([](STACK_OF(PKCS12_SAFEBAG) * bags) {
                                   sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
                                 })>;
using AuthenticatedSafes = std::unique_ptr<STACK_OF(PKCS7), decltype([](STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); })>;

Walk readSafes(PKCS12* store, const char* password, DerivationBudget& budget, StoreContents& out) {
  AuthenticatedSafes safes(PKCS12_unpack_authsafes(store));
  if (!safes) return Walk::Fault;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    // Released at the end of each turn. What readBag keeps outlives it: the certificate is a
    // counted reference of its own and the key is a new object.
    SafeBags bags;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data: bags.reset(PKCS12_unpack_p7data(safe)); break;
      case NID_pkcs7_encrypted: {
        // Both pointers are checked because this runs on parsed input before OpenSSL unpacks the
        // safe; a gap in the structure reaches derivationWork as null.
        const X509_ALGOR* algorithm = safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr
                                          ? safe->d.encrypted->enc_data->algorithm
                                          : nullptr;
        if (!budget.spend(derivationWork(algorithm))) return Walk::OverBudget;
        bags.reset(PKCS12_unpack_p7encdata(safe, password, -1));
        break;
      }
      // Moves on to the next safe, past the null check below that would otherwise turn an
      // unsupported type into a fault.
      default: continue;  // enveloped or other content we can't open
    }
    if (!bags) return Walk::Fault;
    if (Walk walk = readBags(bags.get(), password, budget, out); walk != Walk::Done) return walk;
  }
  return Walk::Done;
}

// The password that the store's MAC verifies with: none or the empty one,
// which PKCS#12 tells apart. Without a MAC, none.
Walk choosePassword(PKCS12* store, DerivationBudget& budget, const char*& password) {
  password = nullptr;
  if (PKCS12_mac_present(store) != 1) return Walk::Done;
  const ASN1_INTEGER* iterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, store);
  const std::int64_t work = iterationWork(iterations);  // none stated: one
  for (const char* candidate : {static_cast<const char*>(nullptr), ""}) {
    // Paid per attempt: if one check costs 2000, a store that verifies only with the second
    // candidate has spent 4000 before any safe is read.
    if (!budget.spend(work)) return Walk::OverBudget;
    if (PKCS12_verify_mac(store, candidate, 0) == 1) {
      password = candidate;
      return Walk::Done;
    }
  }
  // Neither candidate fits, so the store counts as unopenable and no safe is decrypted.
  return Walk::Fault;
}

}  // namespace

common::Error readPkcs12(std::string_view input, DerivationBudget& budget, std::vector<PemBlock>& blocks) {
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  Pkcs12Ptr store(d2i_PKCS12(nullptr, &p, static_cast<long>(input.size())));
  // Input that doesn't parse as PKCS#12 ends here, before anything is spent from the budget.
  if (!store) return common::NoError;
  const char* password = nullptr;
  StoreContents contents;
  Walk walk = choosePassword(store.get(), budget, password);
  if (walk == Walk::Done) walk = readSafes(store.get(), password, budget, contents);
  if (walk == Walk::OverBudget) return budget.exceededError();
  if (walk == Walk::Fault) return common::NoError;

  // The certificate that belongs to the key first, then the rest in store order.
  std::vector<PemBlock> found;
  bool leafFound = false;
  // With certificates A, B, C and a key that belongs to B, the list grows as A, then B A, then B A
  // C. Once a match is found later certificates are no longer compared, so a second copy of B
  // keeps its place in store order. Without a key, or without a match, the order is simply the
  // store's.
  for (const auto& cert : contents.certificates) {
    bool isLeaf = false;
    if (contents.key && !leafFound) {
      isLeaf = X509_check_private_key(cert.get(), contents.key.get()) == 1;
      // A mismatch is expected here but leaves an entry in OpenSSL's error queue, which a later
      // call could mistake for its own.
      ERR_clear_error();
    }
    PemBlock block{"CERTIFICATE", derOf(cert.get(), i2d_X509)};
    if (isLeaf) {
      found.insert(found.begin(), std::move(block));
      leafFound = true;
    } else {
      found.push_back(std::move(block));
    }
  }
  if (contents.key) {
    // Re-encoding gives the key one unencrypted PKCS#8 form, whichever kind of bag it came from.
    // If that fails, the certificates are still returned without a key.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(contents.key.get());
    std::string pkcs8 = info != nullptr ? derOf(info, i2d_PKCS8_PRIV_KEY_INFO) : std::string();
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!pkcs8.empty()) found.push_back({"PRIVATE KEY", std::move(pkcs8)});
  }
  blocks.insert(blocks.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return common::NoError;
}

}  // namespace ghostunnel
