#pragma once

// The one process-wide client of the cloud session service: starts the
// session and keeps its tunnel configuration, reports the tunnels' states,
// pings the service while the session lives, and writes itself out as the
// JSON text the background copy reads back.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "components/clienttunnel.h"
#include "components/json_fwd.h"
#include "components/sessionStatus.h"
#include "proxydetect/proxysettings.h"

namespace kelvologging {
class Logger;
}  // namespace kelvologging

namespace serviceconnector {

class ServiceConnector {
 public:
  std::string OfflineToken;  // the user's security token, sent with every request
  std::string CloudURL;      // the cloud's address, sent with every request
  std::string ServiceURL;    // base URL, scheme and host without a trailing "/"
  std::shared_ptr<components::ClientTunnel> ClientTunnel;     // set by a started session
  std::shared_ptr<proxydetect::ProxySettings> ProxySettings;  // none: direct connections

  // Foreground start-up: fills the connector and sets up the REST client.
  void Init(const std::string& serviceURL, const std::string& offlineToken, const std::string& cloudUrl,
            std::shared_ptr<proxydetect::ProxySettings> proxySettings, kelvologging::Logger& logger);

  // Compact JSON with "OfflineToken", "CloudURL", "ServiceURL",
  // "ClientTunnel", "ProxySettings". It carries the token, the keys and the
  // proxy password: never log it.
  std::pair<std::string, common::Error> ToJsonString() const;

  // Starts the session; returns true with ClientTunnel set, or false with
  // the text of the critical record the caller ends the process with. The
  // text may carry the service's own: escape it for the log.
  std::pair<bool, common::Error> StartSession();

  // Starts the keep-alive task (a ping every 20 s) and returns at once. At
  // the fifth failure over the life of the process the task calls givingUp,
  // on its own thread, and ends.
  void KeepAlive(std::function<void()> givingUp);
  // When set, only failed pings in a row count towards the five that give
  // up (a success starts the count again), so that outages hours apart do
  // not add up. Call before KeepAlive.
  void SetPingFailuresInARow(bool inARow);

  // Sends the full status report; afterwards STunnelStatus reports go out.
  void SessionStatus(const components::SessionStatus& session);
  // Sends a report for one node address once a full report has been sent.
  void STunnelStatus(const std::string& targetAddress, bool connected);

  // Asks the service to end the session.
  common::Error StopSession();
  // The same within `limit` (a client stopping on a signal has a few
  // seconds in all); the request is abandoned after it.
  common::Error StopSession(std::chrono::milliseconds limit);

  std::shared_ptr<const components::ClientTunnel> GetClientTunnel() const { return ClientTunnel; }
  std::shared_ptr<const proxydetect::ProxySettings> GetProxySettings() const { return ProxySettings; }
};

// The one connector; the first call of the process (unless Deserialize ran
// first) makes an empty one.
ServiceConnector& GetInstance();

// Background copy's start-up, in place of GetInstance and Init: rebuilds the
// connector from the base64 of its JSON text and sets up the REST client.
// Does nothing at all once GetInstance or Deserialize has run. A text that
// is not base64 or not the JSON form gives the text of the critical record
// the caller ends the process with.
common::Error Deserialize(const std::string& data, kelvologging::Logger& logger);

// The connector a hand-off text describes (the base64 of its JSON form), as
// Deserialize reads it; an error for a text that is not base64 or not the
// JSON form.
common::Error parseHandOff(std::string_view text, ServiceConnector& out);

void writeJson(components::json::Writer& out, const ServiceConnector& connector);
void readFields(components::json::ObjectReader& in, ServiceConnector& connector);

// Test hooks: shorter waits so tests need not sit through the product's
// 20 s pings and 30 s request limit. The program never calls them.
void setKeepAliveIntervalForTests(std::chrono::milliseconds interval);
void setRequestTimeoutForTests(std::chrono::milliseconds limit);

}  // namespace serviceconnector
