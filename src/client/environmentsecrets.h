#pragma once

// The flags that may come from the environment rather than the command
// line: the secrets, as the command line is readable by every local user
// (VANTREL_SECURITY_TOKEN stands in for --securitytoken and
// VANTREL_OUTGOING_PROXY_PASS for --outgoingproxypass), and
// VANTREL_RECONNECT_WINDOW for --reconnect-window, which a service's
// settings file sets. A flag that is given wins.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

// The value of the variable that stands in for the flag (its long name),
// when the flag has one and it is set and not empty.
std::optional<std::string> flagFromEnvironment(std::string_view flagName);

// The help listing's rows: each variable and what it stands in for.
std::vector<std::pair<std::string, std::string>> environmentHelpRows();

// Replaces the value of each secret's variable that is set with a
// placeholder, so no program the client starts inherits a secret. The
// background copy, which takes the secrets from the hand-off file, still
// finds the token's variable set. During start-up only: nothing else may
// read the environment meanwhile.
void hideSecretsFromChildren();

}  // namespace client
