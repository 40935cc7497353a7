// libFuzzer target: any bytes given as a tunnel's keystore must be read, or
// refused, without a crash, a leak or undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ghostunnel/certificate.h"
#include "ghostunnel/keystore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<ghostunnel::PemBlock> blocks;
  if (ghostunnel::readKeystore(input, blocks)) return 0;
  std::string pem;
  for (const auto& block : blocks) pem += ghostunnel::encodePem(block);
  std::shared_ptr<const ghostunnel::TlsCertificate> pair;
  (void)ghostunnel::loadX509KeyPair(pem, pem, pair);
  return 0;
}
