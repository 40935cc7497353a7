// libFuzzer target: the input read as an address, with and without a default
// port, and as a port. What reads must write back to text that reads the
// same, and name a host.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "asio/host_port.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  net::HostPort strict;
  const bool read = !net::parseHostPort(input, strict);
  if (read) {
    FUZZ_CHECK(!strict.Host.empty());
    FUZZ_CHECK(net::namesPort(input));
    net::HostPort again;
    FUZZ_CHECK(!net::parseHostPort(strict.String(), again) && again == strict);
  }

  net::HostPort completed;
  if (!net::parseHostPort(input, 8080, completed)) {
    FUZZ_CHECK(!completed.Host.empty());
    // With a port of its own the default changes nothing.
    if (read) FUZZ_CHECK(completed == strict);
    if (!net::namesPort(input)) FUZZ_CHECK(completed.Port == 8080);
  } else {
    FUZZ_CHECK(!read);
  }

  std::uint16_t port = 0;
  if (!net::parsePort(input, port)) {
    FUZZ_CHECK(!input.empty());
    FUZZ_CHECK(std::to_string(port).size() <= input.size());
  }
  return 0;
}
