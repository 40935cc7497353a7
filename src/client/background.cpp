#include "client/background.h"

#include <string_view>

namespace client {

namespace {

// Short flags of the start command without a value: they may share one
// "-" with the flag after them ("-fs <token>").
constexpr std::string_view valuelessShortFlags = "flvth";
// Long flags whose value is the next argument unless given with "=".
constexpr std::string_view longFlagsWithValue[] = {
    "--backgroundinfo", "--uid",           "--cloudurl",          "--securitytoken",
    "--logfile",        "--bridgeproxyip", "--bridgeproxyport",   "--outgoingproxyip",
    "--outgoingproxyport", "--outgoingproxyuser", "--outgoingproxypass", "--status-address",
    "--reconnect-window", "--allow-hosts", "--deny-hosts", "--outgoingproxy"};
// The proxy URL may carry a password; the copy takes its proxy from the hand-off.
constexpr std::string_view secretLongFlags[] = {"--securitytoken", "--outgoingproxypass", "--outgoingproxy"};

bool isOneOf(std::string_view name, const auto& names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> withoutSecrets(const std::vector<std::string>& arguments) {
  std::vector<std::string> copy = arguments;
  for (std::size_t i = 1; i < copy.size(); ++i) {
    std::string& argument = copy[i];
    if (argument == "--") break;
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      const std::string_view name = std::string_view(argument).substr(0, equals);
      const bool secret = isOneOf(name, secretLongFlags);
      if (equals != std::string::npos) {
        if (secret) argument.replace(equals + 1, std::string::npos, hiddenValue);
      } else if (isOneOf(name, longFlagsWithValue) && i + 1 < copy.size()) {
        if (secret) copy[i + 1] = hiddenValue;
        ++i;
      }
      continue;
    }
    if (argument.size() < 2 || argument[0] != '-') continue;
    // A group of short flags: valueless ones, then at most one that takes
    // the rest of the group, or else the next argument, as its value.
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const char flag = argument[at];
      if (valuelessShortFlags.find(flag) != std::string_view::npos) continue;
      if (flag == 's' || flag == 'c') {
        const bool secret = flag == 's';
        if (at + 1 < argument.size()) {
          if (secret) argument.replace(at + 1, std::string::npos, hiddenValue);
        } else if (i + 1 < copy.size()) {
          if (secret) copy[i + 1] = hiddenValue;
          ++i;
        }
      }
      break;
    }
  }
  return copy;
}

std::vector<std::string> backgroundArguments(const std::vector<std::string>& arguments, const std::string& instanceId) {
  std::vector<std::string> copy = withoutSecrets(arguments);
  copy.push_back("--backgroundinfo=DUMMY");
  copy.push_back("--uid=" + instanceId);
  return copy;
}

}  // namespace client
