/*
 * Ties the flags that carry secrets to environment variables, and looks up, lists and masks them
 * from one table. An empty variable counts as unset. hideSecretsFromChildren has to come after the
 * last secretFromEnvironment call, since a later lookup would no longer find the secret.
 */
#include "client/environmentsecrets.h"

#include <cstdlib>

#include "client/background.h"
#include "processutils/processutils.h"

namespace client {

namespace {

struct SecretVariable {
  const char* flag;
  const char* variable;
  const char* help;
};

constexpr SecretVariable secretVariables[] = {
    {"securitytoken", "VANTREL_SECURITY_TOKEN", "Security token, when --securitytoken is not given"},
    {"outgoingproxypass", "VANTREL_OUTGOING_PROXY_PASS",
     "Outgoing proxy password, when --outgoingproxypass is not given"},
};

std::optional<std::string> valueOf(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> secretFromEnvironment(std::string_view flagName) {
  for (const auto& secret : secretVariables) {
    if (flagName == secret.flag) return valueOf(secret.variable);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> environmentHelpRows() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& secret : secretVariables) rows.emplace_back(secret.variable, secret.help);
  return rows;
}

void hideSecretsFromChildren() {
  for (const auto& secret : secretVariables) {
    // A variable that is unset or empty stays as it is, so the placeholder shows up only where a
    // secret was given.
    if (valueOf(secret.variable)) processutils::SetEnvironmentValue(secret.variable, hiddenValue);
  }
}

}  // namespace client
