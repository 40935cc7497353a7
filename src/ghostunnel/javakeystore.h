#pragma once

// Java keystores (JKS and JCEKS), read by our own code: OpenSSL knows neither.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ghostunnel/derivation_budget.h"
#include "ghostunnel/keystore.h"

namespace ghostunnel {

inline constexpr std::uint32_t jksMagic = 0xFEEDFEED;
inline constexpr std::uint32_t jceksMagic = 0xCECECECE;

// Object identifiers of the two ways a Java keystore protects a private key.
inline constexpr const char* jksKeyProtectorOid = "1.3.6.1.4.1.42.2.17.1.1";
inline constexpr const char* pbeWithMd5AndTripleDesOid = "1.3.6.1.4.1.42.2.19.1";

// Private keys (decrypted with the empty password, as "PRIVATE KEY"), each
// followed by its certificate chain, and trusted certificates, in the
// store's order. Reading stops at the first entry that can't be read (also
// at a secret-key entry, whose Java-serialised form we don't parse). A store
// whose PBEWithMD5AndTripleDES keys ask for more iterations than the budget
// holds fails.
common::Error readJavaKeystore(std::string_view input, DerivationBudget& budget, std::vector<PemBlock>& blocks);

// The key stream of the JKS key protector: SHA-1 chained over the password
// (UTF-16BE, empty here) and the previous digest, starting from the salt.
std::string jksKeyStream(std::string_view salt, size_t size);

// Key and IV (24 + 8 bytes) of PBEWithMD5AndTripleDES for the empty password.
std::string pbeMd5TripleDesKeyAndIv(std::string salt, long iterations);

}  // namespace ghostunnel
