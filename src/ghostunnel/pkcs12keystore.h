#pragma once

// PKCS#12 stores, opened with the empty password. The store is walked here
// rather than by PKCS12_parse so that each key derivation (the MAC's, each
// encrypted part's, the key's) is paid from the keystore's budget before it
// runs.

#include <string_view>
#include <vector>

#include "common/error.h"
#include "ghostunnel/derivation_budget.h"
#include "ghostunnel/keystore.h"

namespace ghostunnel {

// The certificate that belongs to the private key first, then the other
// certificates in store order, then the key (as "PRIVATE KEY"). A store that
// can't be opened yields no blocks and no error, as does a store with a key
// that can't be read; one that asks for more key-derivation work than the
// budget holds fails.
common::Error readPkcs12(std::string_view input, DerivationBudget& budget, std::vector<PemBlock>& blocks);

}  // namespace ghostunnel
