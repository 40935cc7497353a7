// The client's own traffic through an outgoing proxy that demands Basic
// credentials, black box: the vantrel-connect binary against a dev cloud.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "components/base64.h"
#include "integration/session_cloud.h"
#include "support/authenticating_proxy.h"

namespace sessiontest {
namespace {

// Bytes that URL handling would change ("%41" is "A" once decoded, "%00"
// would end the text) and the separators of a proxy URL's credentials.
TEST(OutgoingProxy, CredentialsReachTheProxyByteForByteOnServiceCallsAndNodeTunnels) {
  const std::string user = "v%41ntrel@corp";
  const std::string password = "p%00:ss@w%rd%25";
  testsupport::AuthenticatingProxy proxy(user, password);
  SessionCloud cloud(1);
  Client client(cloud, {"-f", "--outgoingproxyip", "127.0.0.1", "--outgoingproxyport", std::to_string(proxy.port()),
                        "--outgoingproxyuser", user, "--outgoingproxypass", password});
  ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();

  // Credentials go only where the proxy's challenge asked for them.
  const std::string expected = "Basic " + components::encodeBase64(user + ":" + password);
  bool sessionStart = false;
  bool nodeTunnel = false;
  for (const auto& head : proxy.requests()) {
    const std::string sent = testsupport::AuthenticatingProxy::field(head, "Proxy-Authorization");
    if (sent.empty()) continue;
    EXPECT_EQ(sent, expected) << head;
    sessionStart |= head.starts_with("POST " + cloud.serviceUrl() + "/client/session/start ");
    nodeTunnel |= head.starts_with("CONNECT " + cloud.nodeAddress(0) + " ");
  }
  EXPECT_TRUE(sessionStart) << "no session start went through the proxy";
  EXPECT_TRUE(nodeTunnel) << "no node tunnel went through the proxy";
  EXPECT_EQ(client.log().find(password), std::string::npos) << "the password is in the log";
}

// Without credentials no Proxy-Authorization goes out at all (an empty
// "Basic Og==" is a credential to a proxy, and a wrong one).
TEST(OutgoingProxy, WithoutCredentialsNoRequestCarriesProxyAuthorization) {
  testsupport::AuthenticatingProxy proxy(std::nullopt);
  SessionCloud cloud(1);
  Client client(cloud, {"-f", "--outgoingproxyip", "127.0.0.1", "--outgoingproxyport", std::to_string(proxy.port())});
  ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();

  bool sessionStart = false;
  bool nodeTunnel = false;
  for (const auto& head : proxy.requests()) {
    EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    sessionStart |= head.starts_with("POST " + cloud.serviceUrl() + "/client/session/start ");
    nodeTunnel |= head.starts_with("CONNECT " + cloud.nodeAddress(0) + " ");
  }
  EXPECT_TRUE(sessionStart) << "no session start went through the proxy";
  EXPECT_TRUE(nodeTunnel) << "no node tunnel went through the proxy";
}

// A header line past libcurl's 100 KB fails the transfer as "Out of memory",
// which a proxy can send at will; the user reads what happened instead.
TEST(OutgoingProxy, AnOversizedProxyAnswerIsNamedNotTakenForAShortageOfMemory) {
  testsupport::AuthenticatingProxy proxy("user", "password", testsupport::AuthenticatingProxy::Listen::Ipv4,
                                         "Basic realm=\"" + std::string(200 * 1024, 'A') + "\"");
  SessionCloud cloud(1);
  Client client(cloud, {"-f", "--outgoingproxy=http://user:password@127.0.0.1:" + std::to_string(proxy.port())});
  ASSERT_EQ(client.process->Wait(kPatience), 1) << client.log();
  EXPECT_NE(client.log().find("Can't start Vantrel Connection session Post \"" + cloud.serviceUrl() +
                              "/client/session/start\": an answer has a header line over 100 KB\n"),
            std::string::npos)
      << client.log();
}

// NO_PROXY holds for the nodes too, which are other hosts than the service:
// the session start goes through the proxy, the node named in the list
// (probe and tunnel) around it.
TEST(OutgoingProxy, NoProxyNamingTheNodesSendsThemAroundTheProxy) {
  testsupport::AuthenticatingProxy proxy(std::nullopt);
  struct Variables {
    explicit Variables(const std::string& proxyUrl) {
      setenv("http_proxy", proxyUrl.c_str(), 1);
      setenv("NO_PROXY", "127.0.0.1", 1);
    }
    ~Variables() {
      unsetenv("http_proxy");
      unsetenv("NO_PROXY");
    }
  } variables("http://127.0.0.1:" + std::to_string(proxy.port()));
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();

  bool sessionStart = false;
  for (const auto& head : proxy.requests()) {
    sessionStart |= head.starts_with("POST " + cloud.serviceUrl() + "/client/session/start ");
    EXPECT_EQ(head.find(cloud.nodeAddress(0)), std::string::npos) << head;
  }
  EXPECT_TRUE(sessionStart) << "no session start went through the proxy";
}

// --outgoingproxy stands in for the proxy variables, by host name or [v6]
// literal too; the address flags still win over it, and so do the
// credential flags over the URL's.
TEST(OutgoingProxy, TheUrlFlagWinsOverTheVariablesAndLosesToTheOtherFlags) {
  std::uint16_t deadPort = 0;
  ::close(testsupport::listenOnLoopback(deadPort));
  const std::string dead = "127.0.0.1:" + std::to_string(deadPort);
  struct Case {
    const char* name;
    testsupport::AuthenticatingProxy::Listen listen;
    std::string variable;  // http_proxy, the dev cloud's service being http
    std::function<std::vector<std::string>(const std::string& port)> flags;
  };
  using Listen = testsupport::AuthenticatingProxy::Listen;
  const Case cases[] = {
      {"over the variable", Listen::Ipv4, "http://" + dead,
       [](const std::string& port) { return std::vector<std::string>{"--outgoingproxy=http://al%3Ace:s%40me@127.0.0.1:" + port}; }},
      {"by host name, credential flags winning", Listen::Ipv4, "",
       [](const std::string& port) {
         return std::vector<std::string>{"--outgoingproxy", "http://bob:wrong@localhost:" + port, "--outgoingproxyuser",
                                         "al:ce", "--outgoingproxypass", "s@me"};
       }},
      {"as an IPv6 literal", Listen::Ipv6, "",
       [](const std::string& port) { return std::vector<std::string>{"--outgoingproxy=al%3Ace:s%40me@[::1]:" + port}; }},
      {"losing to the address flags", Listen::Ipv4, "",
       [&dead](const std::string& port) {
         return std::vector<std::string>{"--outgoingproxy=http://al%3Ace:s%40me@" + dead, "--outgoingproxyip", "127.0.0.1",
                                         "--outgoingproxyport", port};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.variable.empty()) ::setenv("http_proxy", c.variable.c_str(), 1);
    testsupport::AuthenticatingProxy proxy("al:ce", "s@me", c.listen);
    SessionCloud cloud(1);
    std::vector<std::string> flags = {"-f"};
    for (auto& flag : c.flags(std::to_string(proxy.port()))) flags.push_back(flag);
    Client client(cloud, flags);
    EXPECT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();
    ::unsetenv("http_proxy");
    bool nodeTunnel = false;
    for (const auto& head : proxy.requests()) nodeTunnel |= head.starts_with("CONNECT " + cloud.nodeAddress(0) + " ");
    EXPECT_TRUE(nodeTunnel) << "no node tunnel went through the proxy";
    EXPECT_EQ(client.log().find("s@me"), std::string::npos) << client.log();
  }
}

// A proxy variable with a typo is said to be unused, not taken for a
// machine without a proxy; its password stays out of the log.
TEST(OutgoingProxy, AnUnreadableProxyVariableIsSaidAndItsPasswordKeptOutOfTheLog) {
  struct Variable {
    Variable() { setenv("http_proxy", "http://user:S3CRETPW@127.0.0.1:70000", 1); }
    ~Variable() { unsetenv("http_proxy"); }
  } variable;
  SessionCloud cloud(1);
  Client client(cloud, {"-f"});
  ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();
  EXPECT_NE(client.log().find("ERROR 0"), std::string::npos) << client.log();
  EXPECT_NE(client.log().find("The proxy named in http_proxy cannot be read, it is not used: invalid port in proxy "
                              "address http://user:xxxxx@127.0.0.1:70000\n"),
            std::string::npos)
      << client.log();
  EXPECT_EQ(client.log().find("S3CRETPW"), std::string::npos) << client.log();
}

}  // namespace
}  // namespace sessiontest
