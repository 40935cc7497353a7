#include "client/validation.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include "asio/proxy_url.h"
#include "bridgeproxy/access_rules.h"
#include "client/duration.h"
#include "client/settings.h"
#include "kelvologging/logger.h"
#include "kelvologging/outside_text.h"
#include "status/listen_address.h"

namespace client {

bool isIpAddress(const std::string& text) {
  return boost::urls::grammar::parse(text, boost::urls::ipv4_address_rule).has_value() ||
         boost::urls::grammar::parse(text, boost::urls::ipv6_address_rule).has_value();
}

common::Error checkPort(const std::string& text) {
  const std::string quoted = "parsing \"" + text + "\": ";
  // Digits only: a sign or blank would pass a lenient conversion here and
  // then read as port 0 where the port is used.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return quoted + "invalid syntax";
  unsigned long value = 0;
  for (char digit : text) {
    // Testing the range after each digit stops a long text before the value can overflow: "70000"
    // is 7000 after four digits and fails at the fifth. Leading zeros pass, so "0080" is 80.
    value = value * 10 + static_cast<unsigned long>(digit - '0');
    if (value > 65535) return quoted + "value out of range";
  }
  // Port 0 names no service: connecting or forwarding to it always fails.
  if (value == 0) return quoted + "value out of range";
  return common::NoError;
}

void validateArgs() {
  if (!bridgeProxyIp.empty()) {
    if (!isIpAddress(bridgeProxyIp)) _log->Fatal("Invalid bridge proxy IP: " + bridgeProxyIp);
    if (bridgeProxyPort.empty()) {
      _log->Fatal("Bridge proxy port must be set when using the bridge proxy IP parameter");
    }
  }
  if (!outgoingProxyUrl.empty()) {
    // Its errors show the URL with the password replaced.
    net::ProxyURL url;
    if (common::Error error = net::parseProxyVariable(outgoingProxyUrl, url)) {
      _log->Fatal("Invalid outgoing proxy URL:", error);
    }
  }
  if (!outgoingProxyIp.empty()) {
    if (!isIpAddress(outgoingProxyIp)) _log->Fatal("Invalid outgoing proxy IP: " + outgoingProxyIp);
    if (outgoingProxyPort.empty()) {
      _log->Fatal("Outgoing proxy port must be set when using the outgoing proxy IP parameter");
    }
  }
  if (!outgoingProxyPort.empty()) {
    if (common::Error error = checkPort(outgoingProxyPort)) {
      _log->Fatal("Invalid outgoing proxy port: " + outgoingProxyPort, error);
    }
  }
  if (!bridgeProxyPort.empty()) {
    if (common::Error error = checkPort(bridgeProxyPort)) {
      _log->Fatal("Invalid bridge proxy port: " + bridgeProxyPort, error);
    }
  }
  if (!statusAddress.empty()) {
    if (common::Error error = status::parseListenAddress(statusAddress).second) {
      _log->Fatal("Invalid status address: " + kelvologging::escapeControls(statusAddress), error);
    }
  }
  // Read again where the proxy is made; a list that does not read ends the
  // start here, before a session is opened.
  if (common::Error error = bridgeproxy::AccessRules().read(allowHosts, denyHosts)) {
    _log->Fatal("Invalid host list --" + kelvologging::escapeControls(*error));
  }
  if (!reconnectWindow.empty()) {
    const auto window = parseDuration(reconnectWindow);
    if (!window) {
      _log->Fatal("Invalid reconnect window: " + kelvologging::escapeControls(reconnectWindow),
                  std::string("a duration such as 90s, 10m or 1h30m, at most a week"));
    }
    _reconnectWindow = *window;
  }
}

}  // namespace client
