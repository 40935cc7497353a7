#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/base64.h"
#include "components/json_writer.h"
#include "devcloud/service/session_service.h"
#include "proxydetect/detection.h"
#include "kelvologging/kelvologging.h"
#include "serviceconnector/serviceconnector.h"
#include "serviceconnector/serviceerror.h"
#include "support/authenticating_proxy.h"
#include "support/devcloud_process.h"
#include "support/tinyproxy.h"

namespace {

using serviceconnector::GetInstance;

// The dev cloud's session service in this process, on a free port. Process
// ending paths run in forked children (death tests); they talk to this
// service over loopback like any client.
class ServiceConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    port_ = service_.Start();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  void initConnector(const std::string& url, std::shared_ptr<proxydetect::ProxySettings> proxy = nullptr) {
    GetInstance().Init(url, "TOKEN-123", "mycloud.example.com", std::move(proxy), kelvologging::GetLogger());
  }

  std::vector<devcloud::RecordedRequest> requestsTo(std::string_view prefix) const {
    std::vector<devcloud::RecordedRequest> found;
    for (auto& request : service_.Requests()) {
      if (request.target.starts_with(prefix)) found.push_back(request);
    }
    return found;
  }

  devcloud::TunnelPlan plan_{"ssh-key", "keystore", "root-ca", {"127.0.0.1:7001", "127.0.0.1:7002"}};
  devcloud::SessionService service_{{plan_}};
  std::uint16_t port_ = 0;
  std::string url_;
};

TEST_F(ServiceConnectorTest, StartsSessionWithTheUsersHeadersAndKeepsItsCookie) {
  initConnector(url_);
  auto [started, error] = GetInstance().StartSession();
  ASSERT_TRUE(started);
  auto tunnel = GetInstance().GetClientTunnel();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(service_.TunnelIds(), std::vector<std::string>{tunnel->TunnelId});
  ASSERT_EQ(tunnel->GetTunnels().size(), 1u);
  EXPECT_EQ(tunnel->GetTunnels()[0].GetSshKey(), "ssh-key");
  EXPECT_EQ(tunnel->GetTunnels()[0].GetChannels()[1].TargetAddress, "127.0.0.1:7002");

  auto start = requestsTo("/client/session/start").at(0);
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.header("X-Offline-Token"), "TOKEN-123");
  EXPECT_EQ(start.header("X-Cloud-Url"), "mycloud.example.com");
  EXPECT_EQ(start.header("Content-Type"), "");

  // The service's cookie comes back on the next call.
  EXPECT_EQ(GetInstance().StopSession(), common::NoError);
  auto stop = requestsTo("/client/session/stop/").at(0);
  EXPECT_EQ(stop.target, "/client/session/stop/" + tunnel->TunnelId);
  EXPECT_EQ(stop.header("Cookie"), "devcloud-session=" + tunnel->TunnelId);
}

TEST_F(ServiceConnectorTest, EmptyTokenAndCloudAreSentAsEmptyHeaders) {
  GetInstance().Init(url_, "", "", nullptr, kelvologging::GetLogger());
  ASSERT_TRUE(GetInstance().StartSession().first);
  const auto start = requestsTo("/client/session/start").at(0);
  for (const std::string name : {"X-Offline-Token", "X-Cloud-Url"}) {
    const auto sent = std::count_if(start.headers.begin(), start.headers.end(), [&](const auto& header) {
      return strcasecmp(header.first.c_str(), name.c_str()) == 0 && header.second.empty();
    });
    EXPECT_EQ(sent, 1) << name;
  }
}

struct RefusalCase {
  std::string mode;  // the service's start mode
  std::string message;
};

// The reason a start failed, which the caller writes as its fatal record.
std::string failedStart() {
  auto [started, error] = GetInstance().StartSession();
  EXPECT_FALSE(started);
  return error.value_or("<nil>");
}

TEST_F(ServiceConnectorTest, FailedStartReportsTheReason) {
  const RefusalCase cases[] = {
      {"refuse", "Can't start Vantrel Connection session: The development cloud refuses this session"},
      {"refuse-blank", "Can't start Vantrel Connection session: "},
      {"refuse-html", "Can't start Vantrel Connection session: the answer is no service message \\(HTTP 502 Bad Gateway\\): .+"},
      {"bad-config", "Can't decode response  .*ListenPort.*"},
      {"redirect",
       "Can't start Vantrel Connection session Post \"http://127.0.0.1:[0-9]+/client/session/start\": redirect.*"},
  };
  testsupport::DevCloud cloud({"--nodes", "0"});
  ASSERT_TRUE(cloud.ready());
  initConnector("http://127.0.0.1:" + std::to_string(cloud.port()));
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud.behave("start=" + c.mode));
    EXPECT_THAT(failedStart(), ::testing::MatchesRegex(c.message)) << c.mode;
  }
  for (const auto& request : cloud.requests()) {
    EXPECT_EQ(request.target, "/client/session/start") << "the redirect was followed";
  }
}

TEST_F(ServiceConnectorTest, UnreachableOrSilentServiceFailsTheStart) {
  // A listener that never accepts: the request is sent and no answer comes.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

  serviceconnector::setRequestTimeoutForTests(std::chrono::milliseconds(500));
  initConnector("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  EXPECT_THAT(failedStart(), ::testing::MatchesRegex("Can't start Vantrel Connection session Post .*timed out.*"));
  close(silent);

  initConnector("http://127.0.0.1:" + std::to_string(testsupport::freePort()));
  EXPECT_THAT(failedStart(), ::testing::MatchesRegex("Can't start Vantrel Connection session Post .+"));
}

// Giving up is the caller's to handle; in these children it says so and
// ends with a status of its own.
void gaveUp() {
  std::fputs("gave up\n", stderr);
  _exit(3);
}

TEST_F(ServiceConnectorTest, FifthFailedPingOverTheWholeLifeGivesUp) {
  // The service in a process of its own answers alive (500 with "true") and
  // dead in turn, so failures are never two in a row. Nothing in this process
  // is busy when the death test forks: a thread caught inside the allocator
  // at that moment would leave the child's allocator locked.
  testsupport::DevCloud cloud({"--nodes", "0", "--ping", "alternate"});
  ASSERT_TRUE(cloud.ready());
  initConnector("http://127.0.0.1:" + std::to_string(cloud.port()));
  ASSERT_TRUE(GetInstance().StartSession().first);
  EXPECT_EXIT(
      {
        serviceconnector::setKeepAliveIntervalForTests(std::chrono::milliseconds(30));
        GetInstance().KeepAlive(gaveUp);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "Ping!.*gave up\n$");
  std::vector<devcloud::RecordedRequest> pings;
  for (auto& request : cloud.requests()) {
    if (request.target.starts_with("/client/session/ping/")) pings.push_back(request);
  }
  ASSERT_EQ(pings.size(), 10u) << "five answered alive, five dead";
  for (const auto& ping : pings) {
    EXPECT_EQ(ping.target, "/client/session/ping/" + GetInstance().GetClientTunnel()->TunnelId);
    EXPECT_EQ(ping.header("X-Offline-Token"), "TOKEN-123");
  }
}

// Counted in a row, failures between answered pings never add up to
// giving up; five in a row still do.
TEST_F(ServiceConnectorTest, FailedPingsCountedInARowGiveUpOnlyFiveInARow) {
  const struct {
    const char* ping;
    int exitCode;
  } cases[] = {{"alternate", 0}, {"dead", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ping);
    testsupport::DevCloud cloud({"--nodes", "0", "--ping", c.ping});
    ASSERT_TRUE(cloud.ready());
    initConnector("http://127.0.0.1:" + std::to_string(cloud.port()));
    ASSERT_TRUE(GetInstance().StartSession().first);
    EXPECT_EXIT(
        {
          serviceconnector::setKeepAliveIntervalForTests(std::chrono::milliseconds(30));
          GetInstance().SetPingFailuresInARow(true);
          GetInstance().KeepAlive(gaveUp);
          // Long enough for far more than ten pings.
          std::this_thread::sleep_for(std::chrono::seconds(2));
          _exit(0);
        },
        ::testing::ExitedWithCode(c.exitCode), c.exitCode == 0 ? "" : "gave up");
    std::size_t pings = 0;
    for (auto& request : cloud.requests()) pings += request.target.starts_with("/client/session/ping/") ? 1 : 0;
    if (c.exitCode == 0) {
      EXPECT_GT(pings, 10u) << "more than five failures, never two in a row";
    } else {
      EXPECT_EQ(pings, 5u);
    }
  }
}

TEST_F(ServiceConnectorTest, TunnelReportsWaitForTheFirstFullReport) {
  EXPECT_EXIT(
      {
        initConnector(url_);
        GetInstance().StartSession();
        GetInstance().STunnelStatus("127.0.0.1:7001", true);  // before any full report: nothing
        // A full report whose transport fails still opens the way.
        initConnector("http://127.0.0.1:" + std::to_string(testsupport::freePort()));
        components::SessionStatus session;
        session.TunnelId = GetInstance().GetClientTunnel()->TunnelId;
        session.STunnels.emplace();
        GetInstance().SessionStatus(session);
        initConnector(url_);
        GetInstance().STunnelStatus("127.0.0.1:7002", false);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "Failed to report session status");

  auto reports = requestsTo("/client/session/status");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            R"({"tunnelId":")" + service_.TunnelIds().at(0) + R"(","stunnels":[{"address":"127.0.0.1:7002","connected":false}]})");
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reports[0].header("Accept"), "application/json");
}

TEST_F(ServiceConnectorTest, RestCallsGoThroughTheProxyWithBasicCredentials) {
  testsupport::Tinyproxy proxy("vantrel", "pr0xy-secret");
  ASSERT_TRUE(proxy.ready());
  // Proxies of the environment must not matter either way.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("no_proxy", "127.0.0.1", 1);
  for (bool secure : {false, true}) {
    auto settings = std::make_shared<proxydetect::ProxySettings>(
        proxydetect::ProxySettings{"127.0.0.1", std::to_string(proxy.port()), "vantrel", "pr0xy-secret", secure});
    initConnector(url_, settings);
    auto [started, error] = GetInstance().StartSession();
    EXPECT_TRUE(started) << "secure " << secure;
  }
  EXPECT_NE(proxy.log().find("/client/session/start"), std::string::npos) << proxy.log();
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

// The machine's proxy from the environment, an IPv6 address, through to the
// service calls, with the credentials that start-up adds from the flags.
TEST_F(ServiceConnectorTest, Ipv6ProxyFromTheEnvironmentCarriesTheCalls) {
  testsupport::AuthenticatingProxy proxy("vantrel", "pw", testsupport::AuthenticatingProxy::Listen::Ipv6);
  setenv("http_proxy", ("http://[::1]:" + std::to_string(proxy.port())).c_str(), 1);
  auto [detected, detectionError] = proxydetect::IsProxySetOnMachine(url_);
  unsetenv("http_proxy");
  ASSERT_EQ(detectionError, common::NoError);
  ASSERT_TRUE(detected);
  detected->Username = "vantrel";
  detected->Password = "pw";
  initConnector(url_, std::make_shared<proxydetect::ProxySettings>(*detected));
  ASSERT_TRUE(GetInstance().StartSession().first);
  // The first request carries no credentials; the proxy's challenge asks for them.
  ASSERT_EQ(proxy.requests().size(), 2u);
  for (const auto& head : proxy.requests()) EXPECT_TRUE(head.starts_with("POST " + url_ + "/client/session/start ")) << head;
  EXPECT_EQ(testsupport::AuthenticatingProxy::field(proxy.requests()[0], "Proxy-Authorization"), "");
}

TEST_F(ServiceConnectorTest, ProxyRefusingTheCredentialsIsSaidSo) {
  testsupport::AuthenticatingProxy proxy("vantrel", "right");
  struct Case {
    std::string serviceUrl;  // https: the proxy refuses the tunnel; http: the forwarded request
    std::string user;
    std::string message;
  };
  const Case cases[] = {
      {url_, "vantrel", "the outgoing proxy refused the credentials \\(407 Proxy Authentication Required\\): it offered Basic"},
      {"https://127.0.0.1:" + std::to_string(port_), "vantrel",
       "the outgoing proxy refused the credentials \\(407 Proxy Authentication Required\\): it offered Basic"},
      {url_, "", "the outgoing proxy requires credentials \\(407 Proxy Authentication Required\\): it offered Basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serviceUrl + " " + c.user);
    initConnector(c.serviceUrl, std::make_shared<proxydetect::ProxySettings>(proxydetect::ProxySettings{
                                    "127.0.0.1", std::to_string(proxy.port()), c.user, "wrong", false}));
    const std::string scheme = c.serviceUrl.substr(0, c.serviceUrl.find(':'));
    EXPECT_THAT(failedStart(), ::testing::MatchesRegex("Can't start Vantrel Connection session Post \"" + scheme +
                                                       "://127.0.0.1:[0-9]+/client/session/start\": " + c.message));
  }
}

TEST_F(ServiceConnectorTest, NoProxyRecordMeansDirectWhateverTheEnvironmentSays) {
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  initConnector(url_);
  auto [started, error] = GetInstance().StartSession();
  EXPECT_TRUE(started);
  unsetenv("http_proxy");
}

// Deserialize acts only in a process whose connector nobody has made yet:
// these death tests run their statement in a fresh run of this binary
// ("threadsafe" re-executes it), not in a fork of a process whose earlier
// tests already made it.
TEST_F(ServiceConnectorTest, HandOffTextRestoresTheConnector) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is made from a connector of its own: the process-wide one stays
  // untouched until Deserialize.
  serviceconnector::ServiceConnector sent;
  sent.OfflineToken = "TOKEN-123";
  sent.CloudURL = "mycloud.example.com";
  sent.ServiceURL = url_;
  auto [tunnel, tunnelError] = components::FromJson(
      R"({"TunnelId":"6f1c2a9e-0b7d-4c1e-9a53-2f8e4d7c1b00","Tunnels":[{"SshKey":"c3No","KeyCert":"a2V5",)"
      R"("RootCA":"Y2E=","Channels":[{"TargetAddress":"127.0.0.1:7001","ListenPort":"41001",)"
      R"("RemoteTunnelPort":"52001"}]}]})");
  ASSERT_EQ(tunnelError, common::NoError);
  sent.ClientTunnel = std::make_shared<components::ClientTunnel>(std::move(*tunnel));
  sent.ProxySettings = std::make_shared<proxydetect::ProxySettings>(
      proxydetect::ProxySettings{"10.0.0.1", "3128", "user", "pass", true});
  auto [json, jsonError] = sent.ToJsonString();
  ASSERT_EQ(jsonError, common::NoError);
  EXPECT_TRUE(json.starts_with(R"({"OfflineToken":"TOKEN-123","CloudURL":"mycloud.example.com","ServiceURL":")" +
                               url_ + R"(","ClientTunnel":{"TunnelId":"6f1c2a9e-)"))
      << json;
  EXPECT_TRUE(json.ends_with(
      R"(,"ProxySettings":{"ProxyIp":"10.0.0.1","ProxyPort":"3128","Username":"user","Password":"pass","Secure":true}})"))
      << json;

  // The fresh process rebuilds the same connector from the text.
  const std::string text = components::encodeBase64(json);
  EXPECT_EXIT(
      {
        if (serviceconnector::Deserialize(text, kelvologging::GetLogger())) _exit(4);
        _exit(GetInstance().ToJsonString().first == json ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceConnectorTest, DeserializeAfterGetInstanceChangesNothing) {
  initConnector(url_);
  for (const auto& text : {components::encodeBase64(R"({"OfflineToken":"other"})"), std::string("not base64!")}) {
    EXPECT_EQ(serviceconnector::Deserialize(text, kelvologging::GetLogger()), common::NoError) << text;
    EXPECT_EQ(GetInstance().OfflineToken, "TOKEN-123") << text;
  }
}

TEST_F(ServiceConnectorTest, BadHandOffTextIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "Can't deserialize connector  illegal base64 data at input byte 3"},
      {components::encodeBase64("<html>"), "Can't deserialize connector  json: "},
      {components::encodeBase64(R"({"ClientTunnel":{"Tunnels":[{"Channels":[{"ListenPort":8080}]}]}})"),
       "Can't deserialize connector  .*ListenPort"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EXIT(
        {
          auto error = serviceconnector::Deserialize(text, kelvologging::GetLogger());
          std::fprintf(stderr, "reported: %s\n", error.value_or("<nil>").c_str());
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "reported: " + message);
  }
}

TEST(ServiceErrorFromJson, ReadsTheUserMessage) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {R"({"UserMessage":"No devices left","DetailedMessage":"quota"})", "No devices left", true},
      {R"({"usermessage":"lower case key"})", "lower case key", true},
      {R"({"DetailedMessage":"only detail"})", "", true},
      {"<html><body>Bad Gateway</body></html>", "", false},
      {"", "", false},
      {"[1,2]", "", false},
      {R"({"UserMessage":42})", "", false},
  };
  for (const auto& [body, message, valid] : cases) {
    auto [serviceError, error] = serviceconnector::ServiceErrorFromJson(body);
    EXPECT_EQ(!error, valid) << body;
    if (valid) {
      EXPECT_EQ(serviceError->UserMessage, message) << body;
    }
  }
}

}  // namespace
