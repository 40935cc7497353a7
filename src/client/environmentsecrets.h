#pragma once

// Every visible start flag may come from a variable instead: VANTREL_ and
// the flag's long name in upper case, its words joined by '_'
// (--status-address: VANTREL_STATUS_ADDRESS, --cloudurl: VANTREL_CLOUD_URL).
// The older one-word names are split at their words by a table here. The
// secrets are why this began: the command line is readable by every local
// user, the environment is not. A flag that is given wins.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

// The variable that stands in for the flag (its long name).
std::string variableOf(std::string_view flagName);

// The value of the flag's variable when it is set and not empty; none for a
// hidden flag.
std::optional<std::string> flagFromEnvironment(std::string_view flagName);

// The flags whose values are secrets: never shown, and kept from programs
// the client starts.
bool isSecretFlag(std::string_view flagName);

// The help listing's rows: each variable and the flag it stands in for.
std::vector<std::pair<std::string, std::string>> environmentHelpRows();

// Replaces the value of each secret's variable that is set with a
// placeholder, so no program the client starts inherits a secret. The
// background copy, which takes the secrets from the hand-off file, still
// finds the token's variable set. During start-up only: nothing else may
// read the environment meanwhile.
void hideSecretsFromChildren();

}  // namespace client
