// The client's own traffic through the proxies companies run, black box: the
// vantrel-connect binary against a dev cloud, through a real squid that
// demands one scheme, a SOCKS5 server with a user and password, and an
// https proxy (stunnel in front of squid). The session start, the pings and the node tunnel go through
// each; a wrong password ends the start with what the proxy offered.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "integration/session_cloud.h"
#include "support/microsocks.h"
#include "support/pac_server.h"
#include "support/squid.h"
#include "support/stunnel.h"
#include "support/tinyproxy.h"

namespace sessiontest {
namespace {

using testsupport::Squid;

// Any of the proxies: where it listens and what its log says.
class AnyProxy {
 public:
  virtual ~AnyProxy() = default;
  virtual bool ready() const = 0;
  virtual int port() const = 0;
  virtual std::string log() const = 0;
};

template <class Proxy>
class Running final : public AnyProxy {
 public:
  template <class... Arguments>
  explicit Running(Arguments&&... arguments) : proxy_(std::forward<Arguments>(arguments)...) {}
  bool ready() const override { return proxy_.ready(); }
  int port() const override { return proxy_.port(); }
  std::string log() const override {
    if constexpr (std::is_same_v<Proxy, Squid>) {
      return proxy_.accessLog();
    } else {
      return proxy_.log();
    }
  }

 private:
  Proxy proxy_;
};

// An https proxy: squid demanding Basic behind stunnel, whose certificate
// for 127.0.0.1 the client verifies against the bundle SSL_CERT_FILE names,
// as it would against the system's roots.
class HttpsSquid final : public AnyProxy {
 public:
  HttpsSquid(const std::string& user, const std::string& password)
      : authority_(devcloud::CertificateAuthority::Create("https proxy test CA")),
        squid_(Squid::Scheme::Basic, user, password),
        identity_(authority_.IssueServer("127.0.0.1", {}, {"127.0.0.1"})),
        front_(identity_.certificatePem, identity_.privateKeyPem, squid_.port()) {
    testsupport::writeFile(roots_.path() / "roots.pem", authority_.CertificatePem());
    ::setenv("SSL_CERT_FILE", (roots_.path() / "roots.pem").c_str(), 1);
  }
  ~HttpsSquid() override { ::unsetenv("SSL_CERT_FILE"); }
  bool ready() const override { return squid_.ready() && front_.ready(); }
  int port() const override { return front_.port(); }
  std::string log() const override { return squid_.accessLog(); }

 private:
  devcloud::CertificateAuthority authority_;
  Squid squid_;
  devcloud::Identity identity_;
  testsupport::Stunnel front_;
  testsupport::TempDir roots_;
};

std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

enum class Given { Flags, Url };

struct ProxyCase {
  const char* name;
  std::function<std::unique_ptr<AnyProxy>(const std::string& user, const std::string& password)> start;
  std::string scheme;  // of the URL the client is given
  std::string user;
  std::string password;
  Given given;
  // What the proxy's log shows of a request of the client's: the user it
  // authenticated as, next to the request; empty: its log names no user.
  std::string loggedUser;
  // What the proxy offered, as a refusal names it; empty: no scheme to name.
  std::string offered;
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> clientFlags(const ProxyCase& c, int port, const std::string& password) {
  if (c.given == Given::Flags) {
    return {"-f", "-v", "--outgoingproxyip", "127.0.0.1", "--outgoingproxyport", std::to_string(port), "--outgoingproxyuser",
            c.user, "--outgoingproxypass", password};
  }
  return {"-f", "-v",
          "--outgoingproxy=" + c.scheme + "://" + percentEncoded(c.user) + ":" + percentEncoded(password) + "@127.0.0.1:" +
              std::to_string(port)};
}

class CompanyProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(CompanyProxy, SessionPingsAndTheNodeTunnelGoThroughIt) {
  const ProxyCase& c = GetParam();
  auto proxy = c.start(c.user, c.password);
  ASSERT_TRUE(proxy->ready());
  SessionCloud cloud(1);
  Client client(cloud, clientFlags(c, proxy->port(), c.password));
  ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();

  const std::string service = cloud.serviceUrl();
  const std::string servicePort = service.substr(service.rfind(':') + 1);
  std::vector<std::string> expected;
  if (c.loggedUser.empty()) {
    // A SOCKS5 proxy names the targets it connected (the service by name
    // for socks5h), and a wrong byte of the password would have refused them.
    ASSERT_TRUE(client.logShows("Ping!", 40s)) << client.log();
    expected = {"connected to [^ ]+:" + servicePort + "\n", "connected to " + cloud.nodeAddress(0) + "\n"};
  } else {
    // The first ping comes 20 s after the start.
    expected = {"POST " + service + "/client/session/start " + c.loggedUser,
                "POST " + service + "/client/session/ping/[^ ]+ " + c.loggedUser,
                "CONNECT " + cloud.nodeAddress(0) + " " + c.loggedUser};
  }
  for (const auto& line : expected) {
    if (line.starts_with("CONNECT")) {
      // The tunnel carried the node's session all along, past the dial's bound.
      EXPECT_EQ(client.log().find("hit error"), std::string::npos) << client.log();
      // squid logs a tunnel once it ends.
      client.process->Kill();
    }
    EXPECT_TRUE(testsupport::eventually([&] { return std::regex_search(proxy->log(), std::regex(line)); }, 40s))
        << line << " is not in\n" << proxy->log();
  }
  EXPECT_EQ(client.log().find("hit error"), std::string::npos) << client.log();
  EXPECT_EQ(client.log().find(c.password), std::string::npos) << "the password is in the log";
}

TEST_P(CompanyProxy, AWrongPasswordEndsTheStartWithWhatTheProxyOffered) {
  const ProxyCase& c = GetParam();
  auto proxy = c.start(c.user, c.password);
  ASSERT_TRUE(proxy->ready());
  SessionCloud cloud(1);
  const std::string wrong = "Wr0ng-Pa55";
  Client client(cloud, clientFlags(c, proxy->port(), wrong));
  ASSERT_EQ(client.process->Wait(kPatience), 1) << client.log();
  const std::string message =
      c.offered.empty() ? "Can't start Vantrel Connection session Post \"[^\"]+\": [^\n]*(SOCKS|authentication)[^\n]*\n"
                        : "Can't start Vantrel Connection session Post \"[^\"]+\": the outgoing proxy refused the "
                          "credentials \\(407 Proxy Authentication Required\\): it offered " +
                              c.offered + "\n";
  EXPECT_TRUE(std::regex_search(client.log(), std::regex(message))) << client.log();
  EXPECT_EQ(client.log().find(wrong), std::string::npos) << "the password is in the log";
}

std::unique_ptr<AnyProxy> squid(Squid::Scheme scheme, const std::string& user, const std::string& password) {
  return std::make_unique<Running<Squid>>(scheme, user, password);
}

// Bytes that URL handling would change ("%41", "%00") and the separators of
// a proxy URL's credentials; a Digest password file cannot hold ':'. squid
// logs the user URL-encoded.
const std::string user = "v%41ntrel@corp";
const std::string loggedUser = "v%2541ntrel@corp";

INSTANTIATE_TEST_SUITE_P(
    Kinds, CompanyProxy,
    ::testing::Values(
        ProxyCase{"SquidBasic", [](auto& u, auto& p) { return squid(Squid::Scheme::Basic, u, p); }, "http", user,
                  "p%00:ss@w%rd%25", Given::Flags, loggedUser, "Basic"},
        ProxyCase{"SquidBasicByUrl", [](auto& u, auto& p) { return squid(Squid::Scheme::Basic, u, p); }, "http", user,
                  "p%00:ss@w%rd%25", Given::Url, loggedUser, "Basic"},
        ProxyCase{"SquidDigest", [](auto& u, auto& p) { return squid(Squid::Scheme::Digest, u, p); }, "http", user,
                  "p%00ss@w%rd%25", Given::Url, loggedUser, "Digest"},
        ProxyCase{"HttpsSquidBasic", [](auto& u, auto& p) { return std::make_unique<HttpsSquid>(u, p); }, "https", user,
                  "p%00:ss@w%rd%25", Given::Url, loggedUser, "Basic"},
        ProxyCase{"Microsocks", [](auto& u, auto& p) { return std::make_unique<Running<testsupport::Microsocks>>(u, p); },
                  "socks5", user, "p%00:ss@w%rd%25", Given::Url, "", ""},
        ProxyCase{"MicrosocksNamesResolvedByTheProxy",
                  [](auto& u, auto& p) { return std::make_unique<Running<testsupport::Microsocks>>(u, p); }, "socks5h",
                  "CORP\\vantrel", "p%00:ss@w%rd%25", Given::Url, "", ""}),
    [](const ::testing::TestParamInfo<ProxyCase>& p) { return std::string(p.param.name); });

// ntlm_fake_auth lets every password through, so only the way there is
// tested; the user is written DOMAIN\user, which it logs as such.
TEST(CompanyProxyNtlm, SessionPingsAndTheNodeTunnelGoThroughIt) {
  Squid proxy(Squid::Scheme::Ntlm, "", "");
  ASSERT_TRUE(proxy.ready()) << proxy.cacheLog();
  SessionCloud cloud(1);
  Client client(cloud, {"-f", "-v", "--outgoingproxy=http://127.0.0.1:" + std::to_string(proxy.port()), "--outgoingproxyuser",
                        "CORP\\vantrel", "--outgoingproxypass", "p:ss@w%rd"});
  ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();
  const std::string service = cloud.serviceUrl();
  for (const auto& line : {"POST " + service + "/client/session/start [^ ]*vantrel",
                           "POST " + service + "/client/session/ping/[^ ]+ [^ ]*vantrel",
                           "CONNECT " + cloud.nodeAddress(0) + " [^ ]*vantrel"}) {
    if (line.starts_with("CONNECT")) client.process->Kill();
    EXPECT_TRUE(testsupport::eventually([&] { return std::regex_search(proxy.accessLog(), std::regex(line)); }, 40s))
        << line << " is not in\n" << proxy.accessLog();
  }
  EXPECT_EQ(client.log().find("p:ss@w%rd"), std::string::npos) << "the password is in the log";
}

// The machine's proxy from the desktop's PAC script, served on 127.0.0.1;
// `gsettings` is a script on PATH naming it, and no proxy variable is set.
class PacAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scripts_.ready());
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.path().string() + ":" + savedPath_).c_str(), 1);
    for (const char* name : proxyVariables) ::unsetenv(name);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  void answer(const std::string& entries) {
    const std::string url =
        scripts_.publish("proxy.pac", "function FindProxyForURL(url, host) { return '" + entries + "'; }");
    testsupport::writeFile(bin_ / "gsettings", "#!/bin/sh\ncase \"$3\" in\n  mode) echo \"'auto'\" ;;\n"
                                               "  autoconfig-url) echo \"'" + url + "'\" ;;\nesac\nexit 0\n");
    fs::permissions(bin_ / "gsettings", fs::perms::owner_all);
  }

  static constexpr const char* proxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};
  testsupport::PacServer scripts_;
  testsupport::TempDir bin_;
  std::string savedPath_;
};

// Each entry kind, and the entries tried in order: the session start and the
// node tunnel go through the proxy taken, or around every proxy for DIRECT.
TEST_F(PacAnswer, TheFirstEntryThatConnectsCarriesTheSession) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<AnyProxy>(const std::string& user, const std::string& password)> start;
    std::string entries;  // "LIVE" is the proxy's port, "DEAD" one where nothing listens
    bool throughProxy;
  };
  auto tinyproxy = [](auto& u, auto& p) { return std::make_unique<Running<testsupport::Tinyproxy>>(u, p); };
  const Case cases[] = {
      {"a dead proxy, then the live one", tinyproxy, "PROXY 127.0.0.1:DEAD; PROXY 127.0.0.1:LIVE", true},
      {"the proxy before the DIRECT fallback", tinyproxy, "PROXY 127.0.0.1:LIVE; DIRECT", true},
      {"DIRECT first", tinyproxy, "DIRECT; PROXY 127.0.0.1:LIVE", false},
      {"SOCKS5", [](auto& u, auto& p) { return std::make_unique<Running<testsupport::Microsocks>>(u, p); },
       "SOCKS5 127.0.0.1:LIVE; DIRECT", true},
      {"HTTPS", [](auto& u, auto& p) { return std::make_unique<HttpsSquid>(u, p); }, "HTTPS 127.0.0.1:LIVE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = c.start("vantrel", "Pr0xy-Secret");
    ASSERT_TRUE(proxy->ready());
    std::string entries = c.entries;
    entries = std::regex_replace(entries, std::regex("LIVE"), std::to_string(proxy->port()));
    entries = std::regex_replace(entries, std::regex("DEAD"), std::to_string(testsupport::freePort()));
    answer(entries);
    SessionCloud cloud(1);
    Client client(cloud, {"-f", "-v", "--outgoingproxyuser", "vantrel", "--outgoingproxypass", "Pr0xy-Secret"});
    ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();
    EXPECT_EQ(client.log().find(c.throughProxy ? "Proxy is not set on machine" : "Proxy is set on machine"),
              std::string::npos)
        << client.log();
    if (c.entries.find("DEAD") != std::string::npos) {
      EXPECT_NE(client.log().find("does not accept connections, trying the next entry"), std::string::npos)
          << client.log();
    }
    // squid logs a tunnel once it ends.
    client.process->Kill();
    const std::string node = cloud.nodeAddress(0);
    if (c.throughProxy) {
      EXPECT_TRUE(testsupport::eventually([&] { return proxy->log().find(node) != std::string::npos; }, 40s))
          << node << " is not in\n" << proxy->log();
    } else {
      EXPECT_EQ(proxy->log().find(node), std::string::npos) << proxy->log();
      EXPECT_EQ(proxy->log().find("/client/session/start"), std::string::npos) << proxy->log();
    }
  }
}

}  // namespace
}  // namespace sessiontest
