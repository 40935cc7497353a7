#pragma once

// The key-derivation work one keystore may cost. Password-based protection
// states its own work factor (an iteration count), and a hostile store can
// ask for minutes of hashing; every derivation is paid from one budget per
// keystore before it runs, and a store that asks for more is refused.
//
// The budget, 5,000,000 iterations summed over the store, is far above what
// real stores ask for: PKCS#12 files use 1 to 10,000 iterations per
// derivation (OpenSSL 2048, Java 10,000; 600,000 at the very most), with
// three or four derivations per file; Java's JCEKS uses 200,000 per key and
// allows at most 5,000,000. Spending it all costs a few seconds.

#include <openssl/x509.h>

#include <cstdint>
#include <string>

namespace ghostunnel {

inline constexpr std::int64_t keystoreDerivationBudget = 5'000'000;

class DerivationBudget {
 public:
  explicit DerivationBudget(std::int64_t iterations = keystoreDerivationBudget) : left_(iterations), total_(iterations) {}

  // Takes the work of one derivation; false, with nothing taken, when the
  // budget can't pay for it.
  bool spend(std::int64_t iterations);

  // The error of a store that asked for more.
  std::string exceededError() const;

 private:
  std::int64_t left_;
  std::int64_t total_;
};

// A stated iteration count as work: at least 1; a count too large for 64
// bits costs more than any budget.
std::int64_t iterationWork(const ASN1_INTEGER* count);

// The work a password-based algorithm states: the iteration count of a
// PKCS#12 or PKCS#5 PBE and of PBKDF2, N·r·p of scrypt; at least 1. An
// algorithm whose parameters don't parse derives nothing and costs 1.
std::int64_t derivationWork(const X509_ALGOR* algorithm);

}  // namespace ghostunnel
