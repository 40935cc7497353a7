// The client's own traffic through an outgoing proxy that demands Basic
// credentials, black box: the vantrel-connect binary against a dev cloud.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sessiontest
