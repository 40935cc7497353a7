#include "proxydetect/proxysettings.h"

#include "components/json_reader.h"
#include "components/json_writer.h"

namespace proxydetect {

std::string ProxySettings::ToString() const {
  std::string url = Scheme != "http" ? Scheme + "://" : Secure ? "https://" : "http://";
  if (!Username.empty()) url += Username + ":" + Password + "@";
  url += ProxyIp + ":" + ProxyPort;
  return url;
}

void appendValue(std::string& out, const ProxySettings& settings) {
  out += settings.ProxyIp + ":" + settings.ProxyPort;
}

void writeJson(components::json::Writer& out, const ProxySettings& settings) {
  out.beginObject()
      .field("ProxyIp", settings.ProxyIp)
      .field("ProxyPort", settings.ProxyPort)
      .field("Username", settings.Username)
      .field("Password", settings.Password)
      .field("Secure", settings.Secure);
  // Only another kind than the plain one adds a key to the record's form.
  if (settings.Scheme != "http") out.field("Scheme", settings.Scheme);
  out.endObject();
}

void readFields(components::json::ObjectReader& in, ProxySettings& settings) {
  in.text("ProxyIp", settings.ProxyIp);
  in.text("ProxyPort", settings.ProxyPort);
  in.text("Username", settings.Username);
  in.text("Password", settings.Password);
  in.flag("Secure", settings.Secure);
  in.text("Scheme", settings.Scheme);
}

}  // namespace proxydetect
