#pragma once

// The keystore reader: turns a keystore of any format we know into PEM
// blocks, the form the key-pair loader takes.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ghostunnel {

// One item of a keystore: the PEM type ("CERTIFICATE", "PRIVATE KEY", ...)
// and the DER bytes.
struct PemBlock {
  std::string Type;
  std::string Bytes;

  bool operator==(const PemBlock&) const = default;
};

enum class KeystoreFormat { Unknown, Pem, Der, Pkcs7, Pkcs12, Jks, Jceks };

// The format, guessed from the first bytes of the input.
KeystoreFormat guessKeystoreFormat(std::string_view input);

// Every certificate and private key of the input, in the store's order.
// Protected stores are opened with the empty password. An input whose format
// can't be guessed fails with "unable to guess format for input stream"; a
// store that asks for more key-derivation work than one keystore may cost
// fails too (see derivation_budget.h). A fault while reading items is not an
// error and only yields fewer blocks.
common::Error readKeystore(std::string_view input, std::vector<PemBlock>& blocks);

// The block as PEM text, with a trailing line feed.
std::string encodePem(const PemBlock& block);

// Every PEM block in the text, in order; blocks that don't parse are skipped.
std::vector<PemBlock> decodePemBlocks(std::string_view text);

}  // namespace ghostunnel
