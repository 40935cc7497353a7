#include "client/validation.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include <cctype>

#include "client/settings.h"
#include "kelvologging/logger.h"

namespace client {

bool isIpAddress(const std::string& text) {
  return boost::urls::grammar::parse(text, boost::urls::ipv4_address_rule).has_value() ||
         boost::urls::grammar::parse(text, boost::urls::ipv6_address_rule).has_value();
}

common::Error checkPort(const std::string& text) {
  const std::string quoted = "parsing \"" + text + "\": ";
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return quoted + "invalid syntax";
  unsigned long value = 0;
  bool tooLarge = false;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return quoted + "invalid syntax";
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (value > 65535) {
      tooLarge = true;
      value = 65536;  // keeps the sum bounded for long digit strings
    }
  }
  if (tooLarge || (negative && value != 0)) return quoted + "value out of range";
  return common::NoError;
}

void validateArgs() {
  if (!bridgeProxyIp.empty()) {
    if (!isIpAddress(bridgeProxyIp)) _log->Fatal("Invalid bridge proxy IP: " + bridgeProxyIp);
    if (bridgeProxyPort.empty()) {
      _log->Fatal("Bridge proxy port must be set when using the bridge proxy IP parameter");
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
}

}  // namespace client
