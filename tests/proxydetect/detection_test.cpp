#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxydetect/detection.h"
#include "proxydetect/parsing.h"
#include "support/pac_server.h"
#include "support/program.h"
#include "support/tcp_peers.h"
#include "support/tinyproxy.h"

namespace proxydetect {
// Readable failures: the record's fields rather than its bytes.
void PrintTo(const ProxySettings& settings, std::ostream* out) {
  *out << "{" << settings.Scheme << " " << settings.ProxyIp << ", " << settings.ProxyPort << ", secure " << settings.Secure << ", bypass \""
       << settings.Bypass << "\"}";
}
void PrintTo(const FixedProxy& found, std::ostream* out) {
  PrintTo(found.proxy, out);
  *out << (found.socks ? " socks" : "");
}
}  // namespace proxydetect

namespace {

using proxydetect::ProxySettings;

std::optional<ProxySettings> proxy(std::string ip, std::string port, bool secure, std::string user = "",
                                   std::string password = "", std::string bypass = "") {
  return ProxySettings{std::move(ip), std::move(port), std::move(user), std::move(password), secure, "http",
                       std::move(bypass)};
}

// A manual proxy of the desktop below, with its ignored hosts for the nodes.
std::optional<ProxySettings> desk(std::string ip, std::string port, bool secure) {
  return proxy(std::move(ip), std::move(port), secure, "", "", "localhost,127.0.0.0/8");
}

std::optional<ProxySettings> spoken(std::string scheme, std::string ip, std::string port, std::string user = "",
                                    std::string password = "", bool secure = false) {
  return ProxySettings{std::move(ip), std::move(port), std::move(user), std::move(password), secure, std::move(scheme)};
}

// What detection found where it must not fail.
std::optional<ProxySettings> found(std::pair<std::optional<ProxySettings>, common::Error> detected) {
  EXPECT_EQ(detected.second, common::NoError);
  return detected.first;
}

struct TextCase {
  std::string text;
  std::optional<ProxySettings> expected;
};

std::optional<proxydetect::FixedProxy> fixed(std::string ip, std::string port, bool secure, bool socks = false,
                                             std::string bypass = "") {
  ProxySettings settings{std::move(ip), std::move(port), "", "", secure};
  settings.Bypass = std::move(bypass);
  return proxydetect::FixedProxy{settings, socks};
}

struct FixedCase {
  std::string text;
  std::optional<proxydetect::FixedProxy> expected;
};

TEST(ParseNetshOutput, TakesTheWinHttpProxyAndBypassLines) {
  const FixedCase cases[] = {
      {"\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Proxy Server(s) :  proxy.corp:8080\r\n    Bypass List     :  "
       "(none)\r\n\r\n",
       fixed("proxy.corp", "8080", false)},
      {"\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Proxy Server(s) :  proxy.corp:8080\r\n    Bypass List     :  "
       "<local>;*.corp.example;10.*\r\n\r\n",
       fixed("proxy.corp", "8080", false, false, "<local>,*.corp.example,10.0.0.0/8")},
      {"Proxy Server(s) :  10.1.1.1:3128", fixed("10.1.1.1", "3128", false)},
      {"\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Direct access (no proxy server).\r\n\r\n", std::nullopt},
      {"Proxy Server(s) :  proxy.corp\r\n", fixed("proxy.corp", "80", false)},
      {"Proxy Server(s) :  proxy.corp:\r\n", fixed("proxy.corp", "80", false)},
      {"Proxy Server(s) :  [2001:db8::7]:8080\r\n", fixed("[2001:db8::7]", "8080", false)},
      {"Proxy Server(s) :  http=a.corp:81;https=b.corp:82\r\n", fixed("b.corp", "82", true)},
      {"Proxy Server(s) :  http://proxy.corp:8080;\r\n", fixed("proxy.corp", "8080", false)},
      {"Proxy Server(s) :  socks=s.corp:1080\r\n", fixed("s.corp", "1080", false, true)},
      {"Proxy Server(s) :  \r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxydetect::parseNetshOutput(c.text), c.expected) << c.text;
}

// The forms Windows and browsers accept in the Internet settings.
TEST(ParseProxyServer, ReadsTheFormsWindowsAccepts) {
  const FixedCase cases[] = {
      // Per protocol: https first for our https service, then http, then a bare entry, then SOCKS.
      {"http=h.corp:80;https=s.corp:443", fixed("s.corp", "443", true)},
      {"https=s.corp:443;http=h.corp:80", fixed("s.corp", "443", true)},
      {"https=one:1;https=two:2", fixed("two", "2", true)},
      {"ftp=f.corp:21;http=h.corp:8080", fixed("h.corp", "8080", false)},
      {"http=a:1;https=b:2;socks=c:3", fixed("b", "2", true)},
      {"socks=c:3;http=a:1", fixed("a", "1", false)},
      {"socks=c:3;any.corp:8080", fixed("any.corp", "8080", false)},
      {"ftp=f.corp:21;bare.corp:3128", fixed("bare.corp", "3128", false)},
      {"HTTPS=S.corp:443", fixed("S.corp", "443", true)},
      // SOCKS alone, by key or by scheme.
      {"socks=s.corp:1080", fixed("s.corp", "1080", false, true)},
      {"ftp=f.corp:21;socks=s.corp:1080", fixed("s.corp", "1080", false, true)},
      {"socks5://s.corp:1080", fixed("s.corp", "1080", false, true)},
      {"ftp=f.corp:21", std::nullopt},
      // One entry, with a scheme, a path, blanks and empty entries around it.
      {"https=s.corp:8443", fixed("s.corp", "8443", true)},
      {"http=h.corp:3128", fixed("h.corp", "3128", false)},
      {"http://proxy.corp:8080", fixed("proxy.corp", "8080", false)},
      {"http://proxy.corp:8080/", fixed("proxy.corp", "8080", false)},
      {"https=http://s.corp:8443", fixed("s.corp", "8443", true)},
      {"ftp://f.corp:21", std::nullopt},
      {"proxy.corp:8080;", fixed("proxy.corp", "8080", false)},
      {";;proxy.corp:8080;;", fixed("proxy.corp", "8080", false)},
      {"http=a.corp:1; https=b.corp:2", fixed("b.corp", "2", true)},
      {" https = b.corp:2 ", fixed("b.corp", "2", true)},
      {" spaced.corp:1", fixed("spaced.corp", "1", false)},
      {"user:pw@proxy.corp:8080", fixed("proxy.corp", "8080", false)},
      // Host and port.
      {"plain.corp:3128", fixed("plain.corp", "3128", false)},
      {"plain.corp:3128:extra", fixed("plain.corp", "3128", false)},
      {"plain.corp", fixed("plain.corp", "80", false)},
      {"plain.corp:", fixed("plain.corp", "80", false)},
      {"[2001:db8::1]:3128", fixed("[2001:db8::1]", "3128", false)},
      {"[::1]", fixed("[::1]", "80", false)},
      {"[::1]:", fixed("[::1]", "80", false)},
      {"http=[::1]:81;https=[::2]:82", fixed("[::2]", "82", true)},
      {"[::1:3128", std::nullopt},
      {"[]:3128", std::nullopt},
      {"https=;http=h.corp:1", fixed("h.corp", "1", false)},
      {";", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxydetect::parseProxyServer(c.text), c.expected) << c.text;
}

// Each list as no_proxy text, and what that text then sends around the proxy.
TEST(ParseProxyBypass, GivesTheHostsThatWindowsReachesDirectly) {
  struct Case {
    std::string value;
    std::string list;
    std::vector<std::string> direct;
    std::vector<std::string> proxied;
  };
  const Case cases[] = {
      {"<local>", "<local>", {"intranet", "INTRANET"}, {"intranet.corp", "10.0.0.1"}},
      {"*.corp.example;<local>", "*.corp.example,<local>", {"a.corp.example", "wiki"}, {"corp.example.org"}},
      {"10.*; 192.168.*", "10.0.0.0/8,192.168.0.0/16", {"10.9.8.7", "192.168.0.1"}, {"192.169.0.1", "11.0.0.1"}},
      {"172.16.1.*.*", "172.16.1.*.*", {}, {"172.16.1.1"}},
      {"10.1.*.*", "10.1.0.0/16", {"10.1.2.3"}, {"10.2.0.1"}},
      {"http://wiki.corp, https://mail.corp", "wiki.corp,mail.corp", {"wiki.corp", "mail.corp"}, {"corp"}},
      {"<-loopback>;localhost", "localhost", {"localhost"}, {"127.0.0.1"}},
      {"*", "*", {"anything", "10.0.0.1"}, {}},
      {"intranet:8080", "intranet:8080", {}, {"intranet"}},
      {" ;;\t", "", {}, {"intranet"}},
      {"", "", {}, {"intranet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(proxydetect::parseProxyBypass(c.value), c.list);
    ProxySettings settings;
    settings.Bypass = proxydetect::parseProxyBypass(c.value);
    for (const auto& host : c.direct) EXPECT_TRUE(proxydetect::reachesDirectly(settings, host, 443)) << host;
    for (const auto& host : c.proxied) EXPECT_FALSE(proxydetect::reachesDirectly(settings, host, 443)) << host;
  }
}

TEST(ParsePacAnswer, ListsTheEntriesToTryUpToTheFirstDirect) {
  const std::optional<ProxySettings> direct;
  struct Case {
    std::string answer;
    std::vector<proxydetect::PacEntry> entries;
  };
  const Case cases[] = {
      {"PROXY pac.corp:3128", {proxy("pac.corp", "3128", false)}},
      // The company's usual answer: its proxy, and direct should it be down.
      {"PROXY pac.corp:3128; DIRECT", {proxy("pac.corp", "3128", false), direct}},
      {"DIRECT", {direct}},
      {"DIRECT; PROXY never.corp:1", {direct}},
      {"PROXY a:8080; PROXY b:8080; DIRECT; PROXY c:8080",
       {proxy("a", "8080", false), proxy("b", "8080", false), direct}},
      {"PROXY https://secure.corp:443", {proxy("secure.corp", "443", true)}},
      {"PROXY http://plain.corp:8080", {proxy("plain.corp", "8080", false)}},
      {"HTTPS tls.corp:8443", {spoken("https", "tls.corp", "8443", "", "", true)}},
      {"HTTPS tls.corp", {spoken("https", "tls.corp", "443", "", "", true)}},
      {"SOCKS5 s.corp:1081", {spoken("socks5h", "s.corp", "1081")}},
      {"SOCKS s.corp; PROXY p.corp:8080", {spoken("socks5", "s.corp", "1080"), proxy("p.corp", "8080", false)}},
      // Keywords in any case and blanks as browsers take them.
      {"  proxy\tlow.corp:1 ;;direct ", {proxy("low.corp", "1", false), direct}},
      {"Socks5 [2001:db8::1]:1080", {spoken("socks5h", "[2001:db8::1]", "1080")}},
      {"PROXY [2001:db8::1]:3128", {proxy("[2001:db8::1]", "3128", false)}},
      {"PROXY pac.corp:", {proxy("pac.corp", "80", false)}},
      // Kinds we cannot speak, words that are no entry and entries without a host.
      {"SOCKS4 s.corp:1080; QUIC q.corp:443; PROXY; PROXY :8080; DIRECTLY; PROXYp:1", {}},
      {"SOCKS4 s.corp:1080; DIRECT", {direct}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxydetect::parsePacAnswer(c.answer), c.entries) << c.answer;
}

// The entries tried against real ports of this machine: one that listens,
// one where nothing does.
TEST(ChoosePacEntry, TakesTheFirstThatAcceptsAndElseTheFirst) {
  std::uint16_t livePort = 0;
  const int listener = testsupport::listenOnLoopback(livePort);
  ASSERT_GE(listener, 0);
  const auto live = proxy("127.0.0.1", std::to_string(livePort), false);
  const auto dead = proxy("127.0.0.1", std::to_string(testsupport::freePort()), false);
  // Resolved as the traffic would be: by name, on this machine.
  const auto deadByName = proxy("localhost", std::to_string(testsupport::freePort()), false);
  const std::optional<ProxySettings> direct;
  struct Case {
    std::string name;
    std::vector<proxydetect::PacEntry> entries;
    std::optional<ProxySettings> chosen;
  };
  const Case cases[] = {
      {"a dead proxy, then a live one", {dead, live}, live},
      {"a dead proxy by name, then a live one", {deadByName, live, direct}, live},
      {"a live proxy before DIRECT", {live, direct}, live},
      {"DIRECT first", {direct, live}, direct},
      {"DIRECT after a dead proxy", {dead, direct}, direct},
      {"none accepts: the first, to fail on", {dead, deadByName}, dead},
      {"a lone entry, untried", {dead}, dead},
      {"no entry", {}, direct},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxydetect::choosePacEntry(c.entries, std::chrono::seconds(3)), c.chosen) << c.name;
  }
  ::close(listener);
}

TEST(ParseEnvironmentProxy, KeepsDecodedCredentialsAndTheKindAndDropsThePath) {
  const TextCase cases[] = {
      {"http://proxy.corp:3128", proxy("proxy.corp", "3128", false)},
      {"http://user:p%40ss@proxy.corp:3128/", proxy("proxy.corp", "3128", false, "user", "p@ss")},
      {"http://d%C3%BCrer:@proxy.corp:3128", proxy("proxy.corp", "3128", false, "d\xc3\xbcrer", "")},
      {" http://proxy.corp:3128 ", proxy("proxy.corp", "3128", false)},
      {"httpbin.corp:3128", proxy("httpbin.corp", "3128", false)},
      {"user:pw@proxy.corp:3128", proxy("proxy.corp", "3128", false, "user", "pw")},
      {"http://proxy.corp:65536", std::nullopt},
      {"proxy.corp:http", std::nullopt},
      {"proxy.corp:8080", proxy("proxy.corp", "8080", false)},
      {"http://proxy.corp", proxy("proxy.corp", "80", false)},
      // TLS to the proxy; SOCKS5, with names resolved by the proxy for socks5h.
      {"https://proxy.corp", spoken("https", "proxy.corp", "443")},
      {"HTTPS://u:p@[::1]:8443", spoken("https", "[::1]", "8443", "u", "p")},
      {"http://[::1]:3128", proxy("[::1]", "3128", false)},
      {"http://user:pw@[2001:db8::1]/", proxy("[2001:db8::1]", "80", false, "user", "pw")},
      {"http://proxy.corp:", proxy("proxy.corp", "80", false)},
      {"socks5://s.corp:1080", spoken("socks5", "s.corp", "1080")},
      {"socks5h://us%3Aer:p%25w@s.corp", spoken("socks5h", "s.corp", "1080", "us:er", "p%w")},
      {"SOCKS4a://s.corp:1080", std::nullopt},
      {"ftp://f.corp:21", std::nullopt},
      {"http://[]:1", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxydetect::parseEnvironmentProxy(c.text), c.expected) << c.text;
}

TEST(ProxyUrlScheme, IsTheLowerCaseTextBeforeTheSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"SOCKS5://s.corp:1080", "socks5"}, {" http://p:1", "http"}, {"p.corp:3128", ""}, {"", ""},
  };
  for (const auto& [value, scheme] : cases) EXPECT_EQ(proxydetect::proxyUrlScheme(value), scheme) << value;
}

TEST(UrlPort, IsTheUrlsOwnOrTheSchemesPort) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"https://mycloud.example.com", 443},      {"HTTP://mycloud.example.com/path", 80},
      {"https://user@host:8443/path", 8443},     {"http://[2001:db8::1]:3128/", 3128},
      {"https://[2001:db8::1]", 443},            {"ftp://files.example.com", std::nullopt},
      {"ftp://files.example.com:21", 21},        {"https://host:99999", std::nullopt},
      {"https://host:x", std::nullopt},          {"mycloud.example.com", std::nullopt},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(proxydetect::urlPort(url), port) << url;
}

TEST(ParseGsettings, ReadsStringsNumbersAndLists) {
  EXPECT_EQ(proxydetect::parseGsettingsString("'manual'\n"), "manual");
  EXPECT_EQ(proxydetect::parseGsettingsString("'it\\'s'\n"), "it's");
  EXPECT_EQ(proxydetect::parseGsettingsString("''\n"), "");
  EXPECT_EQ(proxydetect::parseGsettingsNumber("3128\n"), "3128");
  EXPECT_EQ(proxydetect::parseGsettingsNumber("uint32 8080\n"), "8080");
  EXPECT_EQ(proxydetect::parseGsettingsList("['localhost', '127.0.0.0/8', '::1']\n"),
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
  EXPECT_TRUE(proxydetect::parseGsettingsList("@as []\n").empty());
}

TEST(EvaluatePac, RunsTheScriptWithTheStandardFunctions) {
  const std::string script = R"(
    function FindProxyForURL(url, host) {
      if (isPlainHostName(host)) return "DIRECT";
      if (dnsDomainIs(host, ".example.com") && shExpMatch(url, "https://*")) return "PROXY pac.corp:3128";
      // Addresses alone: a name here would be looked up off the machine.
      if (/^[0-9.]+$/.test(host) && isInNet(host, "127.0.0.0", "255.0.0.0")) return "PROXY loop.corp:1";
      return "DIRECT";
    })";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://svc.example.com/x", "svc.example.com", "PROXY pac.corp:3128"},
      {"http://svc.example.com/x", "svc.example.com", "DIRECT"},
      {"http://intranet/", "intranet", "DIRECT"},
      {"http://127.0.0.1/", "127.0.0.1", "PROXY loop.corp:1"},
  };
  for (const auto& [url, host, answer] : cases) {
    auto evaluation = proxydetect::evaluatePac(script, url, host);
    EXPECT_EQ(evaluation.loadError, common::NoError);
    EXPECT_EQ(evaluation.callError, common::NoError);
    EXPECT_EQ(evaluation.answer, answer) << url;
  }
  EXPECT_TRUE(proxydetect::evaluatePac("function FindProxyForURL(url, host) { return", "http://a/", "a").loadError);
  EXPECT_TRUE(proxydetect::evaluatePac("var x = 1;", "http://a/", "a").callError);
  EXPECT_TRUE(proxydetect::evaluatePac("function FindProxyForURL(u, h) { throw 'no'; }", "http://a/", "a").callError);
}

// Answers every request on 127.0.0.1 with a 302 to the location it is given
// (its own URL when none), as a load balancer in front of a PAC server does.
class RedirectServer {
 public:
  explicit RedirectServer(std::string location = {}) : listener_(testsupport::listenOnLoopback(port_)) {
    location_ = location.empty() ? url() : std::move(location);
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(fd)) {
        testsupport::receiveUpTo(fd, 1, std::chrono::seconds(5));
        testsupport::sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
    });
  }
  ~RedirectServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wpad.dat"; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::string location_;
  std::thread thread_;
};

TEST(GetProxyFromPac, FetchesAndEvaluatesTheScript) {
  testsupport::PacServer server;
  ASSERT_TRUE(server.ready());
  const std::string url = server.publish("proxy.pac", R"(function FindProxyForURL(url, host) {
      return dnsDomainIs(host, ".example.com") ? "PROXY pac.corp:3128" : "PROXY pac.corp:3128; DIRECT"; })");
  EXPECT_EQ(found(proxydetect::getProxyFromPac(url, "https://mycloud.example.com")), proxy("pac.corp", "3128", false));
  EXPECT_EQ(found(proxydetect::getProxyFromPac(url, "https://other.org")), std::nullopt);
  EXPECT_EQ(found(proxydetect::getProxyFromPac("", "https://other.org")), std::nullopt);

  RedirectServer moved(url);
  RedirectServer movedAgain(moved.url());
  EXPECT_EQ(found(proxydetect::getProxyFromPac(movedAgain.url(), "https://mycloud.example.com")),
            proxy("pac.corp", "3128", false));
}

TEST(GetProxyFromPac, FailuresAreReportedWithTheReason) {
  // Each case runs in a fresh process (with servers of its own), which
  // prints what was reported.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::PacServer server;
  ASSERT_TRUE(server.ready());
  const std::string reported = "^reported: ";
  const std::string gone = "127.0.0.1:" + std::to_string(testsupport::freePort()) + "/gone.pac";
  RedirectServer loop;
  RedirectServer toFile("file:///etc/hostname");
  const std::pair<std::string, std::string> cases[] = {
      {server.publish("broken.pac", "function FindProxyForURL(url, host) { return"), "Failed to parse PAC \\("},
      {server.publish("empty.pac", "var nothing = 1;"), "Failed to find proxy entry \\("},
      {"http://" + gone, "Failed to parse PAC \\(Get "},
      {"file:///etc/hostname", "Failed to parse PAC \\("},
      // The user name and password of the PAC URL stay out of the line.
      {"http://user:s3cret@" + gone, "Failed to parse PAC \\(Get \"http://127.0.0.1:[0-9]+/gone.pac\": [^\n]*\\)\n$"},
      {loop.url(), "Failed to parse PAC \\(Get .*Maximum \\(5\\) redirects followed\\)"},
      {toFile.url(), "Failed to parse PAC \\(Get .*file"},
      // A script that never ends fails at the bound, not never.
      {server.publish("loops.pac", "function FindProxyForURL(u, h) { for (;;) {} }"),
       "Failed to find proxy entry \\(FindProxyForURL ran for more than 10 s\\)\n$"},
      // The script's own text, as it is: the program escapes it where it writes it.
      {server.publish("throws.pac", "function FindProxyForURL(u, h) { throw 'one\\nFailed to parse PAC'; }"),
       "Failed to find proxy entry \\(.*one\nFailed to parse PAC.*\\)\n$"},
  };
  for (const auto& [url, message] : cases) {
    EXPECT_EXIT(
        {
          const auto detected = proxydetect::getProxyFromPac(url, "https://mycloud.example.com");
          std::fprintf(stderr, "reported: %s\n", detected.second.value_or("<nil>").c_str());
          _exit(detected.first ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), reported + message)
        << url;
  }
}

TEST(IsProxyAuthenticationRequired, RefusedTunnelIsNoAnswerToTheRequest) {
  testsupport::Tinyproxy guarded("vantrel", "secret");
  ASSERT_TRUE(guarded.ready());
  const std::pair<ProxySettings, std::string> cases[] = {
      // 407 to the CONNECT, even with credentials in the record: they are not sent.
      {ProxySettings{"127.0.0.1", std::to_string(guarded.port()), "vantrel", "secret", false}, "407 refusal"},
      {ProxySettings{"127.0.0.1", std::to_string(testsupport::freePort()), "", "", false}, "no proxy there"},
  };
  for (const auto& [settings, why] : cases) {
    EXPECT_FALSE(proxydetect::IsProxyAuthenticationRequired("127.0.0.1:1", settings)) << why;
  }
  EXPECT_NE(guarded.log().find("CONNECT 127.0.0.1:1"), std::string::npos) << guarded.log();
}

// Environment and desktop settings; `gsettings` is replaced by a script on
// PATH that prints what the case names.
class MachineProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin_.path().string() + ":" + savedPath_).c_str(), 1);
    desktop("none", "", "", "0", "", "0");
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
  }

  void desktop(const std::string& mode, const std::string& pac, const std::string& httpsHost,
               const std::string& httpsPort, const std::string& httpHost, const std::string& httpPort) {
    testsupport::writeFile(bin_ / "gsettings", "#!/bin/sh\ncase \"$2 $3\" in\n"
        "  'org.gnome.system.proxy mode') echo \"'" + mode + "'\" ;;\n"
        "  'org.gnome.system.proxy autoconfig-url') echo \"'" + pac + "'\" ;;\n"
        "  'org.gnome.system.proxy ignore-hosts') echo \"['localhost', '127.0.0.0/8']\" ;;\n"
        "  'org.gnome.system.proxy.https host') echo \"'" + httpsHost + "'\" ;;\n"
        "  'org.gnome.system.proxy.https port') echo " + httpsPort + " ;;\n"
        "  'org.gnome.system.proxy.http host') echo \"'" + httpHost + "'\" ;;\n"
        "  'org.gnome.system.proxy.http port') echo " + httpPort + " ;;\n"
        "  *) exit 1 ;;\nesac\n");
    std::filesystem::permissions(bin_ / "gsettings", std::filesystem::perms::owner_all);
  }

  testsupport::TempDir bin_;
  std::string savedPath_;
};

TEST_F(MachineProxy, EnvironmentComesFirstUnlessNoProxyExemptsTheService) {
  desktop("manual", "", "desk.corp", "8443", "", "0");
  setenv("https_proxy", "http://user:secret@env.corp:3128", 1);
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")),
            proxy("env.corp", "3128", false, "user", "secret"));
  setenv("no_proxy", ".example.com", 1);
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")), desk("desk.corp", "8443", true));
  // An entry with a port exempts the service at that port only.
  // It still goes with the proxy for the nodes, which are other hosts.
  setenv("no_proxy", "mycloud.example.com:8443", 1);
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")),
            proxy("env.corp", "3128", false, "user", "secret", "mycloud.example.com:8443"));
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com:8443")), desk("desk.corp", "8443", true));
  setenv("no_proxy", "mycloud.example.com:443", 1);
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")), desk("desk.corp", "8443", true));
  // A plain-http service looks at http_proxy only.
  unsetenv("no_proxy");
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("http://mycloud.example.com")), desk("desk.corp", "8443", true));
}

// The rule the bridging proxy applies to the devices' variables: the
// upper-case name first, the lower-case one when that is unset or empty.
TEST_F(MachineProxy, UpperCaseVariablesComeFirst) {
  desktop("manual", "", "desk.corp", "8443", "", "0");
  setenv("HTTPS_PROXY", "http://upper.corp:3128", 1);
  setenv("https_proxy", "http://lower.corp:3128", 1);
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")), proxy("upper.corp", "3128", false));
  setenv("HTTPS_PROXY", "", 1);
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")), proxy("lower.corp", "3128", false));
  setenv("no_proxy", ".example.com", 1);
  setenv("NO_PROXY", "other.example", 1);
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")),
            proxy("lower.corp", "3128", false, "", "", "other.example"));
  unsetenv("NO_PROXY");
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")), desk("desk.corp", "8443", true));
}

TEST_F(MachineProxy, DesktopSettingsByMode) {
  struct Case {
    std::string mode, httpsHost, httpsPort, httpHost, httpPort, target;
    std::optional<ProxySettings> expected;
  };
  const Case cases[] = {
      {"none", "desk.corp", "8443", "", "0", "https://mycloud.example.com", std::nullopt},
      {"manual", "desk.corp", "8443", "plain.corp", "8080", "https://mycloud.example.com", desk("desk.corp", "8443", true)},
      {"manual", "", "0", "plain.corp", "8080", "https://mycloud.example.com", desk("plain.corp", "8080", false)},
      {"manual", "desk.corp", "8443", "", "0", "http://localhost:18080", std::nullopt},
      {"manual", "", "0", "", "0", "https://mycloud.example.com", std::nullopt},
      {"manual", "2001:db8::5", "3128", "", "0", "https://mycloud.example.com", desk("[2001:db8::5]", "3128", true)},
  };
  for (const auto& c : cases) {
    desktop(c.mode, "", c.httpsHost, c.httpsPort, c.httpHost, c.httpPort);
    EXPECT_EQ(found(proxydetect::IsProxySetOnMachine(c.target)), c.expected) << c.mode << " " << c.target;
  }
}

TEST_F(MachineProxy, DesktopAutoModeUsesThePacScriptFromTheWebOrThisMachine) {
  testsupport::PacServer server;
  ASSERT_TRUE(server.ready());
  testsupport::TempDir local;
  testsupport::writeFile(local / "my proxy.pac", "function FindProxyForURL(u, h) { return 'PROXY file.corp:3128'; }");
  const std::string localPath = (local / "my%20proxy.pac").string();  // as the desktop writes it
  const std::pair<std::string, std::optional<ProxySettings>> cases[] = {
      {server.publish("auto.pac", "function FindProxyForURL(u, h) { return 'PROXY auto.corp:3128'; }"),
       proxy("auto.corp", "3128", false)},
      {"file://" + localPath, proxy("file.corp", "3128", false)},
      {"file://localhost" + localPath, proxy("file.corp", "3128", false)},
  };
  for (const auto& [url, expected] : cases) {
    desktop("auto", url, "", "0", "", "0");
    EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")), expected) << url;
  }
}

TEST_F(MachineProxy, DesktopPacFileOfAnotherMachineIsNotRead) {
  // A share on the network: the path is never opened.
  desktop("auto", "file://fileserver/proxies/my%20proxy.pac", "", "0", "", "0");
  auto [settings, error] = proxydetect::IsProxySetOnMachine("https://mycloud.example.com");
  EXPECT_EQ(settings, std::nullopt);
  EXPECT_THAT(error.value_or("<nil>"),
              ::testing::MatchesRegex("Failed to parse PAC \\(\"file://fileserver/.*\" names another host\\)"));
}

TEST_F(MachineProxy, ProxyKindsWeCannotSpeakAreSaidSoAndMeanDirect) {
  desktop("manual", "", "desk.corp", "8443", "", "0");
  setenv("https_proxy", "SOCKS4://s.corp:1080", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")), std::nullopt);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR 0"), std::string::npos) << log;
  EXPECT_NE(log.find(" The socks4 proxy named in https_proxy is not supported, connecting directly\n"), std::string::npos)
      << log;
}

// SOCKS5 is spoken: the variable names the proxy, never a way around it.
TEST_F(MachineProxy, Socks5VariablesNameTheProxy) {
  desktop("manual", "", "desk.corp", "8443", "", "0");
  for (const std::string scheme : {"socks5", "socks5h"}) {
    setenv("https_proxy", (scheme + "://u:p@s.corp").c_str(), 1);
    EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")),
              spoken(scheme, "s.corp", "1080", "u", "p"));
  }
}

// The working directory holds the client's own files: a program placed
// there is never run, whatever PATH says.
TEST_F(MachineProxy, DesktopSettingsProgramIsNeverTakenFromTheWorkingDirectory) {
  desktop("manual", "", "desk.corp", "8443", "", "0");
  testsupport::TempDir workingDirectory;
  std::string planted = testsupport::readFile(bin_ / "gsettings");
  planted.replace(planted.find("desk.corp"), 9, "planted.corp");
  testsupport::writeFile(workingDirectory / "gsettings", planted);
  std::filesystem::permissions(workingDirectory / "gsettings", std::filesystem::perms::owner_all);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(workingDirectory.path());
  const std::pair<std::string, std::optional<ProxySettings>> cases[] = {
      {":" + bin_.path().string(), desk("desk.corp", "8443", true)},
      {".:" + bin_.path().string(), desk("desk.corp", "8443", true)},
      {"bin:./:" + bin_.path().string(), desk("desk.corp", "8443", true)},
      {".", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(found(proxydetect::IsProxySetOnMachine("https://mycloud.example.com")), expected) << path;
  }
  std::filesystem::current_path(previous);
}

}  // namespace
