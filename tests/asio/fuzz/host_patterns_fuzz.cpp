// libFuzzer target: a list of host patterns (the input's first line) and a
// target host and port (the next lines) matched against it. What reads must
// hold for the host it names, whatever the case or a trailing dot.

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "asio/host_patterns.h"
#include "asio/host_port.h"
#include "support/fuzz_check.h"

namespace {

using net::HostPattern;

std::string nextLine(std::string_view& input) {
  auto end = input.find('\n');
  std::string line(input.substr(0, end));
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return text;
}

// A host the entry is written for: its name, its network's first address.
std::string hostOf(const HostPattern& pattern) {
  if (pattern.kind == HostPattern::Kind::Any) return "any.test";
  if (pattern.kind == HostPattern::Kind::Local) return "intranet";
  if (pattern.kind != HostPattern::Kind::Network) return pattern.name;
  if (pattern.v4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy_n(pattern.address.begin(), bytes.size(), bytes.begin());
    return boost::asio::ip::address_v4(bytes).to_string();
  }
  return boost::asio::ip::address_v6(pattern.address).to_string();
}

void checkEntry(const HostPattern& pattern) {
  FUZZ_CHECK(!pattern.text.empty());
  constexpr std::string_view blanks = " \t\r\n\f\v";
  FUZZ_CHECK(blanks.find(pattern.text.front()) == std::string_view::npos);
  FUZZ_CHECK(blanks.find(pattern.text.back()) == std::string_view::npos);
  if (pattern.kind == HostPattern::Kind::Name || pattern.kind == HostPattern::Kind::Domain) {
    FUZZ_CHECK(!pattern.name.empty() && !pattern.name.ends_with('.'));
    FUZZ_CHECK(pattern.name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ*:/[] ") == std::string::npos);
  }
  if (pattern.kind == HostPattern::Kind::Network) FUZZ_CHECK(pattern.prefix <= (pattern.v4 ? 32u : 128u));

  // The entry alone holds for its own host, at its port only.
  const net::HostPatterns alone(std::vector<std::string>{pattern.text});
  FUZZ_CHECK(alone.entries().size() == 1);
  const std::string host = hostOf(pattern);
  const std::uint16_t port = pattern.ports ? pattern.ports->first : 8080;
  FUZZ_CHECK(alone.matches(host, port));
  if (pattern.ports) {
    FUZZ_CHECK(pattern.ports->first <= pattern.ports->last);
    FUZZ_CHECK(alone.matches(host, pattern.ports->last));
    FUZZ_CHECK(!alone.matches(host, std::nullopt));
    if (pattern.ports->last < 65535) {
      FUZZ_CHECK(!alone.matches(host, static_cast<std::uint16_t>(pattern.ports->last + 1)));
    }
  }
  // As an access list reads it: the same entry, a name for itself alone.
  HostPattern asWritten;
  FUZZ_CHECK(!net::parseHostPattern(pattern.text, asWritten, HostPattern::Names::AsWritten));
  FUZZ_CHECK(asWritten.kind == pattern.kind && asWritten.ports == pattern.ports);
  if (asWritten.kind == HostPattern::Kind::Name || asWritten.kind == HostPattern::Kind::Network) {
    FUZZ_CHECK(asWritten.namesExactly(host, port) == (asWritten.kind == HostPattern::Kind::Name ||
                                                      asWritten.prefix == (asWritten.v4 ? 32u : 128u)));
  }
  if (asWritten.kind == HostPattern::Kind::Domain) {
    FUZZ_CHECK(!asWritten.namesExactly(host, port));
    FUZZ_CHECK(net::HostPatterns(std::vector<std::string>{pattern.text}).matches("x." + host, port));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string list = nextLine(input);
  const std::string host = nextLine(input);
  std::optional<std::uint16_t> port;
  if (std::uint16_t number = 0; !net::parsePort(nextLine(input), number)) port = number;

  const auto patterns = net::HostPatterns::parse(list);
  for (const auto& pattern : patterns.entries()) checkEntry(pattern);
  // Read strictly, the list holds the same entries, or it names one that
  // the lenient reading left out.
  net::HostPatterns strict;
  if (!net::HostPatterns::parseStrict(list, HostPattern::Names::WithSubdomains, strict)) {
    FUZZ_CHECK(strict.entries().size() == patterns.entries().size());
  }

  const HostPattern* found = patterns.find(host, port);
  const auto& entries = patterns.entries();
  if (found) FUZZ_CHECK(found >= entries.data() && found < entries.data() + entries.size());
  FUZZ_CHECK(patterns.matches(upper(host), port) == (found != nullptr));
  if (!host.ends_with('.')) FUZZ_CHECK(patterns.matches(host + ".", port) == (found != nullptr));
  return 0;
}
