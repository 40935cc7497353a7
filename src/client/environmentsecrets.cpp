#include "client/environmentsecrets.h"

#include <cstdlib>

#include "client/background.h"
#include "client/commandline.h"
#include "processutils/processutils.h"

namespace client {

namespace {

// The long names written as one word, with the words they are made of.
struct WordSplit {
  std::string_view flag;
  std::string_view words;
};
constexpr WordSplit wordSplits[] = {
    {"cloudurl", "cloud_url"},
    {"securitytoken", "security_token"},
    {"proxylog", "proxy_log"},
    {"skiptests", "skip_tests"},
    {"logfile", "log_file"},
    {"bridgeproxyip", "bridge_proxy_ip"},
    {"bridgeproxyport", "bridge_proxy_port"},
    {"outgoingproxyip", "outgoing_proxy_ip"},
    {"outgoingproxyport", "outgoing_proxy_port"},
    {"outgoingproxyuser", "outgoing_proxy_user"},
    {"outgoingproxypass", "outgoing_proxy_pass"},
    {"pidfile", "pid_file"},
    {"outgoingproxy", "outgoing_proxy"},
};

// A proxy URL may carry a password.
constexpr std::string_view secretFlags[] = {"securitytoken", "outgoingproxypass", "outgoingproxy"};

std::optional<std::string> valueOf(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

const Flag* visibleFlag(std::string_view name) {
  for (const Flag& flag : startFlags()) {
    if (name == flag.name) return flag.hidden ? nullptr : &flag;
  }
  return nullptr;
}

}  // namespace

std::string variableOf(std::string_view flagName) {
  std::string_view words = flagName;
  for (const WordSplit& split : wordSplits) {
    if (split.flag == flagName) words = split.words;
  }
  std::string variable = "VANTREL_";
  for (char c : words) variable += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return variable;
}

std::optional<std::string> flagFromEnvironment(std::string_view flagName) {
  if (visibleFlag(flagName) == nullptr) return std::nullopt;
  return valueOf(variableOf(flagName));
}

bool isSecretFlag(std::string_view flagName) {
  for (std::string_view secret : secretFlags) {
    if (flagName == secret) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> environmentHelpRows() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& flag : startFlags()) {
    if (!flag.hidden) rows.emplace_back(variableOf(flag.name), std::string("--") + flag.name);
  }
  return rows;
}

void hideSecretsFromChildren() {
  for (std::string_view flag : secretFlags) {
    const std::string variable = variableOf(flag);
    if (valueOf(variable)) processutils::SetEnvironmentValue(variable.c_str(), hiddenValue);
  }
}

}  // namespace client
