// The service calls through a real squid that demands each scheme in turn:
// no credentials go out before the proxy's challenge, the scheme it offers
// answers it, and a refusal names what the proxy offered.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string_view>
#include <thread>

#include "devcloud/service/session_service.h"
#include "serviceconnector/restclient.h"
#include "support/child_process.h"
#include "support/kdc.h"
#include "support/squid.h"

namespace {

using testsupport::Squid;

// Bytes that URL handling would change ("%41", "%00") and the separators of
// a proxy URL's credentials; a Digest password file cannot hold ':'.
// libcurl 7.88 decodes the credentials once more on every round of a
// challenge, and NTLM takes one round more than Basic and Digest: its
// credentials keep to "%" without two hex digits after it.
const std::string user = "v%41ntrel@corp";
const std::string basicPassword = "p%00:ss@w%rd%25";
const std::string digestPassword = "p%00ss@w%rd%25";
const std::string ntlmUser = "vantrel@corp";
const std::string ntlmPassword = "p:ss@w%rd";

struct SchemeCase {
  const char* name;
  Squid::Scheme scheme;
  const std::string* user;
  const std::string* password;
  bool checksPassword;  // ntlm_fake_auth lets every password through
};

class ServiceCallsThroughSquid : public ::testing::TestWithParam<SchemeCase> {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<devcloud::SessionService>(std::vector<devcloud::TunnelPlan>{}); }
  static void TearDownTestSuite() {
    proxies_.clear();
    service_.reset();
  }

  // One squid per scheme for the whole suite.
  Squid& proxy() {
    auto& slot = proxies_[GetParam().name];
    if (!slot) slot = std::make_unique<Squid>(GetParam().scheme, *GetParam().user, *GetParam().password);
    return *slot;
  }
  static std::uint16_t servicePort() {
    static std::uint16_t port = service_->Start();
    return port;
  }

  std::pair<serviceconnector::RestAnswer, common::Error> post(const std::string& credentials) {
    serviceconnector::RestClient client;
    client.SetProxy("http://" + credentials + "127.0.0.1:" + std::to_string(proxy().port()));
    return client.Post("http://127.0.0.1:" + std::to_string(servicePort()) + "/client/session/start", {}, "{}",
                       std::chrono::seconds(10));
  }

  static inline std::unique_ptr<devcloud::SessionService> service_;
  static inline std::map<std::string, std::unique_ptr<Squid>> proxies_;
};

TEST_P(ServiceCallsThroughSquid, TheOfferedSchemeCarriesTheCredentialsByteForByte) {
  ASSERT_TRUE(proxy().ready()) << proxy().cacheLog();
  const std::string& name = *GetParam().user;
  auto [answer, error] = post(name + ":" + *GetParam().password + "@");
  ASSERT_EQ(error, common::NoError);
  EXPECT_NE(answer.status, 0);
  // The first request went without credentials (squid logs "-" for it),
  // the answer to its challenge as the user (logged URL-encoded).
  std::string logged;
  for (char c : name) logged += c == '%' ? std::string("%25") : std::string(1, c);
  // ntlm_fake_auth adds its own domain and letters around the user.
  const std::regex asUser("TCP_DENIED/407 [^\n]* - HIER_NONE[^]*TCP_MISS/200 [^\n]*[ \\\\]" + logged + "w? HIER_DIRECT");
  // squid writes the line once the transaction is over, a moment after the answer.
  EXPECT_TRUE(testsupport::eventually([&] { return std::regex_search(proxy().accessLog(), asUser); }, std::chrono::seconds(5)))
      << proxy().accessLog();
}

TEST_P(ServiceCallsThroughSquid, AWrongPasswordOrNoneNamesWhatTheProxyOffered) {
  ASSERT_TRUE(proxy().ready()) << proxy().cacheLog();
  const std::string offered = GetParam().name;
  if (GetParam().checksPassword) {
    auto [answer, error] = post(*GetParam().user + ":wrong@");
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::regex_search(*error, std::regex("the outgoing proxy refused the credentials \\(407 Proxy Authentication "
                                                     "Required\\): it offered " + offered + "$")))
        << *error;
  }
  auto [answer, error] = post("");
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::regex_search(*error, std::regex("the outgoing proxy requires credentials \\(407 Proxy Authentication "
                                                   "Required\\): it offered " + offered + "$")))
      << *error;
}

INSTANTIATE_TEST_SUITE_P(Schemes, ServiceCallsThroughSquid,
                         ::testing::Values(SchemeCase{"Basic", Squid::Scheme::Basic, &user, &basicPassword, true},
                                           SchemeCase{"Digest", Squid::Scheme::Digest, &user, &digestPassword, true},
                                           SchemeCase{"NTLM", Squid::Scheme::Ntlm, &ntlmUser, &ntlmPassword, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// Negotiate with no credentials given: the user's own Kerberos ticket,
// from the cache KRB5CCNAME names, of a realm of the test's own.
struct TicketCase {
  const char* name;
  const char* lifetime;  // of the ticket kinit gets; none: an empty cache
  const char* proxyHost;
  const char* error;  // a pattern of the whole refusal; none: the call goes through
};
void PrintTo(const TicketCase& c, std::ostream* out) { *out << c.name; }

class ServiceCallsThroughNegotiate : public ::testing::TestWithParam<TicketCase> {
 protected:
  static void SetUpTestSuite() {
    kdc_ = std::make_unique<testsupport::Kdc>();
    if (!kdc_->ready()) return;
    proxy_ = std::make_unique<Squid>(Squid::Scheme::Negotiate, "", "", kdc_.get());
    service_ = std::make_unique<devcloud::SessionService>(std::vector<devcloud::TunnelPlan>{});
    servicePort_ = service_->Start();
    setenv("KRB5_CONFIG", kdc_->config().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("KRB5_CONFIG");
    unsetenv("KRB5CCNAME");
    service_.reset();
    proxy_.reset();
    kdc_.reset();
  }

  static inline std::unique_ptr<testsupport::Kdc> kdc_;
  static inline std::unique_ptr<Squid> proxy_;
  static inline std::unique_ptr<devcloud::SessionService> service_;
  static inline std::uint16_t servicePort_ = 0;
};

TEST_P(ServiceCallsThroughNegotiate, TheTicketAnswersOrTheRefusalSaysWhyThereIsNone) {
  ASSERT_TRUE(kdc_->ready()) << kdc_->log();
  ASSERT_TRUE(proxy_->ready()) << proxy_->cacheLog();
  testsupport::TempDir caches;
  const auto cache = caches / "ticket";
  if (GetParam().lifetime != nullptr) {
    ASSERT_TRUE(kdc_->kinit(cache, GetParam().lifetime)) << kdc_->log();
  }
  // A ticket of one second is expired once the clock skew (one second) passed.
  if (GetParam().lifetime != nullptr && GetParam().lifetime == std::string_view("1s")) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  setenv("KRB5CCNAME", ("FILE:" + cache.string()).c_str(), 1);

  serviceconnector::RestClient client;
  client.SetProxy(std::string("http://") + GetParam().proxyHost + ":" + std::to_string(proxy_->port()));
  auto [answer, error] = client.Post("http://127.0.0.1:" + std::to_string(servicePort_) + "/client/session/start", {},
                                     "{}", std::chrono::seconds(10));
  if (GetParam().error == nullptr) {
    ASSERT_EQ(error, common::NoError);
    EXPECT_NE(answer.status, 0);
    const std::regex asUser("TCP_MISS/200 [^\n]* POST [^\n]* " + kdc_->principal() + " HIER_DIRECT");
    EXPECT_TRUE(testsupport::eventually([&] { return std::regex_search(proxy_->accessLog(), asUser); },
                                        std::chrono::seconds(5)))
        << proxy_->accessLog();
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::regex_search(*error, std::regex(std::string(": the outgoing proxy ") + GetParam().error + "$"))) << *error;
}

INSTANTIATE_TEST_SUITE_P(
    Tickets, ServiceCallsThroughNegotiate,
    ::testing::Values(
        TicketCase{"Valid", "1h", "localhost", nullptr},
        TicketCase{"NoneInTheCache", nullptr, "localhost",
                   "requires credentials \\(407 Proxy Authentication Required\\): it offered Negotiate; no Kerberos "
                   "ticket for HTTP/localhost \\(gss_init_sec_context\\(\\) failed: [^)]+\\)"},
        TicketCase{"Expired", "1s", "localhost",
                   "requires credentials \\(407 Proxy Authentication Required\\): it offered Negotiate; no Kerberos "
                   "ticket for HTTP/localhost \\(gss_init_sec_context\\(\\) failed: Ticket expired\\)"},
        // The realm has no service for the proxy's address.
        TicketCase{"ForAnotherName", "1h", "127.0.0.1",
                   "requires credentials \\(407 Proxy Authentication Required\\): it offered Negotiate; no Kerberos "
                   "ticket for HTTP/127.0.0.1 \\(gss_init_sec_context\\(\\) failed: .*HTTP/127.0.0.1@VANTREL.TEST "
                   "not found in Kerberos database\\)"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
