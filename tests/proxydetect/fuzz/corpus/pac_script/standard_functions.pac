function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".corp") || localHostOrDomainIs(host, "www.example.com"))
    return "DIRECT";
  if (isInNet(host, "10.0.0.0", "255.0.0.0") || isResolvable(host) || dnsResolve(host) == myIpAddress())
    return "PROXY inside.corp:3128";
  if (shExpMatch(url, "https://*.example.*/*") && dnsDomainLevels(host) > 1)
    return "PROXY pac.corp:3128; DIRECT";
  if (weekdayRange("MON", "FRI") && timeRange(8, 18) && dateRange("JAN", "DEC"))
    return "PROXY day.corp:8080";
  return weekdayRange("SAT", "GMT") || dateRange(1, "JAN", 2020, 31, "DEC", 2030) || timeRange(0, 0, 0, 23, 59, 59)
    ? "HTTPS tls.corp:443" : "SOCKS s.corp:1080";
}
