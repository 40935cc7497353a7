// libFuzzer target: the input read as a --config file. Either it reads, and
// every entry is a known key of its type, or it is refused with one line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/settings_file.h"
#include "support/fuzz_check.h"

namespace {

std::optional<client::SettingType> typeOf(std::string_view key) {
  if (key == "verbose" || key == "foreground") return client::SettingType::Boolean;
  if (key == "bridgeproxyport") return client::SettingType::Port;
  if (key == "cloudurl" || key == "securitytoken" || key == "allow-hosts") return client::SettingType::Text;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const client::SettingsText read = client::readSettingsText(input, typeOf);
  if (!read.problem.empty()) {
    FUZZ_CHECK(read.entries.empty());
    // One line for the terminal, whatever the file held.
    for (const char c : read.problem) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    return 0;
  }
  for (const client::SettingEntry& entry : read.entries) {
    const auto type = typeOf(entry.key);
    FUZZ_CHECK(type.has_value());
    FUZZ_CHECK(std::holds_alternative<bool>(entry.value) == (*type == client::SettingType::Boolean));
  }
  return 0;
}
