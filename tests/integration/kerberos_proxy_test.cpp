// Single sign-on to an outgoing proxy that demands Negotiate, black box: the
// vantrel-connect binary against a dev cloud, given no credentials, through
// squid checking Kerberos tickets of a realm of the test's own, for the
// service calls, the probe and the node tunnels alike. The proxy is named
// `localhost`: Kerberos names its service by that host name.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "integration/session_cloud.h"
#include "support/authenticating_proxy.h"
#include "support/kdc.h"
#include "support/squid.h"

namespace sessiontest {
namespace {

using testsupport::Squid;

// The proxy variables and the Kerberos ones, for the clients a test starts,
// put back as they were afterwards.
class Environment {
 public:
  explicit Environment(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::map<std::string, std::optional<std::string>> proxyVariables(const std::string& url) {
  return {{"HTTP_PROXY", url}, {"HTTPS_PROXY", url}, {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
          {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
}

class KerberosProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kdc_ = std::make_unique<testsupport::Kdc>(); }
  static void TearDownTestSuite() { kdc_.reset(); }

  std::unique_ptr<Squid> negotiatingSquid() { return std::make_unique<Squid>(Squid::Scheme::Negotiate, "", "", kdc_.get()); }

  std::unique_ptr<Environment> environmentFor(const Squid& proxy, const std::string& cache) {
    auto values = proxyVariables("http://localhost:" + std::to_string(proxy.port()));
    values["KRB5_CONFIG"] = kdc_->config();
    values["KRB5CCNAME"] = "FILE:" + cache;
    return std::make_unique<Environment>(values);
  }

  static inline std::unique_ptr<testsupport::Kdc> kdc_;
  testsupport::TempDir caches_;
};

TEST_F(KerberosProxy, WithATicketTheSessionStartTheProbeTheNodeTunnelAndThePingsAuthenticateAsTheUser) {
  ASSERT_TRUE(kdc_->ready()) << kdc_->log();
  const auto cache = caches_ / "ticket";
  ASSERT_TRUE(kdc_->kinit(cache)) << kdc_->log();
  SessionCloud cloud(1);
  auto proxy = negotiatingSquid();
  ASSERT_TRUE(proxy->ready()) << proxy->cacheLog();
  auto environment = environmentFor(*proxy, cache.string());

  Client client(cloud, {"-f"});
  ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();
  // squid logs a request once it is over, as the user it authenticated.
  const std::string service = cloud.serviceUrl();
  auto authenticated = [&](const std::string& request) {
    const std::regex logged(std::regex_replace(request, std::regex("[.?*+()\\[\\]]"), "\\$&") + "[^ \n]* " +
                            kdc_->principal() + " ");
    // The first ping leaves 20 s after the start.
    return testsupport::eventually([&] { return std::regex_search(proxy->accessLog(), logged); }, kPatience);
  };
  for (const std::string& request : {"POST " + service + "/client/session/start", std::string("CONNECT localhost:443"),
                                     "POST " + service + "/client/session/ping/"}) {
    EXPECT_TRUE(authenticated(request)) << request << " as " << kdc_->principal() << ":\n" << proxy->accessLog();
  }
  // The node tunnel's line comes when it ends.
  kill(client.process->pid(), SIGTERM);
  EXPECT_EQ(client.process->Wait(kPatience), 0) << client.log();
  const std::string tunnel = "CONNECT " + cloud.nodeAddress(0);
  EXPECT_TRUE(authenticated(tunnel)) << tunnel << " as " << kdc_->principal() << ":\n" << proxy->accessLog();
  EXPECT_EQ(client.log().find("Proxy-Authorization"), std::string::npos) << client.log();
}

struct MissingTicketCase {
  const char* name;
  const char* lifetime;  // of the ticket in the cache; none: an empty cache
  const char* reason;    // how GSS-API says it
};
void PrintTo(const MissingTicketCase& c, std::ostream* out) { *out << c.name; }

class KerberosProxyWithoutTicket : public KerberosProxy, public ::testing::WithParamInterface<MissingTicketCase> {};

TEST_P(KerberosProxyWithoutTicket, TheStartEndsSayingThereIsNoTicketForTheProxy) {
  ASSERT_TRUE(kdc_->ready()) << kdc_->log();
  const auto cache = caches_ / "ticket";
  if (GetParam().lifetime != nullptr) {
    ASSERT_TRUE(kdc_->kinit(cache, GetParam().lifetime)) << kdc_->log();
    // Past its one second and the realm's clock skew of one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  SessionCloud cloud(1);
  auto proxy = negotiatingSquid();
  ASSERT_TRUE(proxy->ready()) << proxy->cacheLog();
  auto environment = environmentFor(*proxy, cache.string());

  Client client(cloud, {"-f"});
  ASSERT_EQ(client.process->Wait(kPatience), 1) << client.log();
  const std::regex said("CRITIC [^\n]*Can't start Vantrel Connection session[^\n]*: the outgoing proxy requires "
                        "credentials \\(407 Proxy Authentication Required\\): it offered Negotiate; no Kerberos ticket "
                        "for HTTP/localhost \\(gss_init_sec_context\\(\\) failed: " + std::string(GetParam().reason) +
                        "\\)\n");
  EXPECT_TRUE(std::regex_search(client.log(), said)) << client.log();
}

INSTANTIATE_TEST_SUITE_P(Caches, KerberosProxyWithoutTicket,
                         ::testing::Values(MissingTicketCase{"Empty", nullptr, "No credentials were supplied[^)]*"},
                                           MissingTicketCase{"Expired", "1s", "Ticket expired"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A proxy that offers only a scheme we do not speak is named with what it
// offered; nothing is sent to it.
TEST(UnknownProxyScheme, TheStartEndsNamingWhatTheProxyOffered) {
  testsupport::AuthenticatingProxy proxy("user", "password", testsupport::AuthenticatingProxy::Listen::Ipv4,
                                         "Bearer realm=\"corp\"");
  Environment environment(proxyVariables("http://localhost:" + std::to_string(proxy.port())));
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  ASSERT_EQ(client.process->Wait(kPatience), 1) << client.log();
  EXPECT_NE(client.log().find("the outgoing proxy requires credentials (407 Proxy Authentication Required): it offered "
                              "Bearer, none of Negotiate, NTLM, Digest, Basic\n"),
            std::string::npos)
      << client.log();
  for (const auto& head : proxy.requests()) EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
}

}  // namespace
}  // namespace sessiontest
