#pragma once

// The standard PAC functions as scripts meet them: each case is a
// JavaScript expression and the text its value must give. The engine's own
// test runs them on Linux; the Windows test runs the same script in the
// Windows build under wine and compares. Cases about the date and the time
// name them through the prelude's helpers, relative to the clock.

#include <string>

namespace pactest {

struct PacFunctionCase {
  const char* expression;
  const char* answer;
};

// Helpers for the cases: day(n), month(n) and hour(n) are the names and the
// hour n steps from now, local or (utc…) in GMT; year and date are today's.
inline const char* const casePrelude = R"js(
var now = new Date();
var DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function day(n) { return DAYS[(now.getDay() + 7 + n) % 7]; }
function utcDay(n) { return DAYS[(now.getUTCDay() + 7 + n) % 7]; }
function month(n) { return MONTHS[(now.getMonth() + 12 + n) % 12]; }
function hour(n) { return (now.getHours() + 24 + n) % 24; }
function utcHour(n) { return (now.getUTCHours() + 24 + n) % 24; }
var year = now.getFullYear();
var date = now.getDate();
)js";

inline constexpr PacFunctionCase pacFunctionCases[] = {
    {"isPlainHostName('intranet')", "true"},
    {"isPlainHostName('www.example.com')", "false"},
    {"dnsDomainIs('www.example.com', '.example.com')", "true"},
    {"dnsDomainIs('www.example.org', '.example.com')", "false"},
    {"dnsDomainIs('example.com', '.example.com')", "false"},
    {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
    {"localHostOrDomainIs('www', 'www.example.com')", "true"},
    {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
    {"localHostOrDomainIs('home', 'www.example.com')", "false"},
    {"isResolvable('localhost')", "true"},
    {"isResolvable('')", "false"},
    {"dnsResolve('localhost')", "127.0.0.1"},
    {"dnsResolve('127.0.0.7')", "127.0.0.7"},
    {"dnsResolve('::1')", "null"},
    {"dnsResolve('')", "null"},
    {"dnsResolve()", "null"},
    {"/^[0-9]+[.][0-9]+[.][0-9]+[.][0-9]+$/.test(myIpAddress())", "true"},
    {"isInNet('127.0.0.7', '127.0.0.0', '255.0.0.0')", "true"},
    {"isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')", "true"},
    {"isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0')", "false"},
    {"isInNet('192.168.200.1', '192.168.128.0', '255.255.128.0')", "true"},
    {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},
    {"isInNet('10.1.2.3', '10.1.0.0', '255.255.0')", "false"},
    {"isInNet('::1', '0.0.0.0', '0.0.0.0')", "false"},
    {"dnsDomainLevels('www.example.com')", "2"},
    {"dnsDomainLevels('intranet')", "0"},
    {"shExpMatch('http://www.example.com/x', '*.example.com/*')", "true"},
    {"shExpMatch('http://example.com/', '*.example.com/*')", "false"},
    {"shExpMatch('abc', 'a?c')", "true"},
    {"shExpMatch('abbc', 'a?c')", "false"},
    {"shExpMatch('axb', 'a.b')", "false"},
    {"shExpMatch('a*b', 'a*b')", "true"},
    {"shExpMatch('', '*')", "true"},
    {"shExpMatch('x', '')", "false"},
    {"shExpMatch(new Array(5000).join('a'), '*a*a*a*a*a*b')", "false"},
    {"weekdayRange(day(0))", "true"},
    {"weekdayRange(day(1))", "false"},
    {"weekdayRange(day(-1), day(1))", "true"},
    {"weekdayRange(day(1), day(-1))", "false"},
    {"weekdayRange(utcDay(0), 'GMT')", "true"},
    {"weekdayRange(utcDay(1), utcDay(6), 'GMT')", "false"},
    {"weekdayRange('XYZ')", "false"},
    {"dateRange(date)", "true"},
    {"dateRange(date, date)", "true"},
    {"dateRange(month(0))", "true"},
    {"dateRange(month(1))", "false"},
    {"dateRange(month(-1), month(1))", "true"},
    {"dateRange(month(1), month(-1))", "false"},
    {"dateRange(year)", "true"},
    {"dateRange(year + 1)", "false"},
    {"dateRange(year - 1, year + 1)", "true"},
    {"dateRange(year + 1, year - 1)", "false"},
    {"dateRange(date, month(0), date, month(0))", "true"},
    {"dateRange(month(1), year, month(1), year + 1)", "false"},
    {"dateRange(month(0), year, month(0), year)", "true"},
    {"dateRange(1, month(0), year, 31, month(0), year)", "true"},
    {"dateRange(1, month(1), year + 1, 31, month(1), year + 1)", "false"},
    {"dateRange(month(0), date)", "false"},
    {"dateRange(1, 2, 3)", "false"},
    {"dateRange('GMT')", "false"},
    {"timeRange(hour(0))", "true"},
    {"timeRange(hour(1))", "false"},
    {"timeRange(hour(0), hour(0))", "true"},
    {"timeRange(hour(-1), hour(1))", "true"},
    {"timeRange(hour(1), hour(-1))", "false"},
    {"timeRange(hour(0), 0, hour(0), 59)", "true"},
    {"timeRange(hour(0), 0, 0, hour(0), 59, 59)", "true"},
    {"timeRange(utcHour(0), 'GMT')", "true"},
    {"timeRange(24)", "false"},
    {"typeof alert", "function"},
};

// One script whose FindProxyForURL answers every case's value, one a line.
inline std::string allCasesScript() {
  std::string script = std::string(casePrelude) + "function FindProxyForURL(url, host) {\n  return [\n";
  for (const auto& c : pacFunctionCases) script += "    String(" + std::string(c.expression) + "),\n";
  return script + "  ].join('\\n');\n}\n";
}

inline std::string allCasesAnswer() {
  std::string answer;
  for (const auto& c : pacFunctionCases) answer += std::string(answer.empty() ? "" : "\n") + c.answer;
  return answer;
}

}  // namespace pactest
