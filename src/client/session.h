#pragma once

// The session start of the start command: the outgoing proxy, the connector
// set-up, the reachability probes and the foreground's wait for the
// background copy's verdict.

#include <memory>
#include <string>
#include <vector>

#include "proxydetect/proxysettings.h"

namespace client {

// The outgoing proxy for the connector: the machine's, completed or
// overridden by the outgoing proxy flags, or none.
std::shared_ptr<proxydetect::ProxySettings> applyProxySettings();

// With the verbose flag, one debug record of the values in square brackets.
void logVerboseList(const std::vector<std::string>& values);
template <class... V>
void logVerbose(const V&... values) {
  logVerboseList({std::string(values)...});
}

// Start-up's connector set-up in the process the user started.
void setUpConnector();

// True when an HTTP GET of the address (made an http:// URL unless it
// mentions "http") gets any answer; true at once when tests are skipped.
bool canConnectToHost(const std::string& address);

// The background copy's verdict: its success or its error flag file, or
// none after 30 polls, 200 ms apart.
enum class Verdict { Success, Failure, None };
Verdict waitForProcessResult();

// Deletes both flag files; errors are ignored.
void cleanupFileFlags();

// Starts the connector's keep-alive task; when the service no longer holds
// the session, the process ends with status -1.
void startKeepAlive();

}  // namespace client
