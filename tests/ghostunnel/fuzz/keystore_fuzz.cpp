// libFuzzer target: any bytes given as a tunnel's keystore must be read, or
// refused, without a crash, a leak or undefined behaviour; what is read must
// survive the trip through PEM text that the key-pair loader takes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ghostunnel/certificate.h"
#include "ghostunnel/keystore.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<ghostunnel::PemBlock> blocks;
  if (ghostunnel::readKeystore(input, blocks)) return 0;
  std::string pem;
  for (const auto& block : blocks) pem += ghostunnel::encodePem(block);
  FUZZ_CHECK(ghostunnel::decodePemBlocks(pem) == blocks);
  std::shared_ptr<const ghostunnel::TlsCertificate> pair;
  if (!ghostunnel::loadX509KeyPair(pem, pem, pair)) FUZZ_CHECK(pair && !pair->Chain.empty() && pair->PrivateKey);
  return 0;
}
