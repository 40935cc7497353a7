#include "client/environmentsecrets.h"

#include <cstdlib>

#include "client/background.h"
#include "processutils/processutils.h"

namespace client {

namespace {

struct FlagVariable {
  const char* flag;
  const char* variable;
  const char* help;
  bool secret;
};

constexpr FlagVariable flagVariables[] = {
    {"securitytoken", "VANTREL_SECURITY_TOKEN", "Security token, when --securitytoken is not given", true},
    {"outgoingproxypass", "VANTREL_OUTGOING_PROXY_PASS",
     "Outgoing proxy password, when --outgoingproxypass is not given", true},
    {"reconnect-window", "VANTREL_RECONNECT_WINDOW", "Reconnect window, when --reconnect-window is not given",
     false},
    {"allow-hosts", "VANTREL_ALLOW_HOSTS", "Hosts devices may reach, when --allow-hosts is not given", false},
    {"deny-hosts", "VANTREL_DENY_HOSTS", "Hosts devices may never reach, when --deny-hosts is not given", false},
};

std::optional<std::string> valueOf(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> flagFromEnvironment(std::string_view flagName) {
  for (const auto& variable : flagVariables) {
    if (flagName == variable.flag) return valueOf(variable.variable);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> environmentHelpRows() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& variable : flagVariables) rows.emplace_back(variable.variable, variable.help);
  return rows;
}

void hideSecretsFromChildren() {
  for (const auto& variable : flagVariables) {
    if (variable.secret && valueOf(variable.variable)) processutils::SetEnvironmentValue(variable.variable, hiddenValue);
  }
}

}  // namespace client
