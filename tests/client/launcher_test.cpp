// How the launcher builds a channel's reverse SSH tunnel from the settings
// and the session: where forwards go, where SSH connects, what the node is
// asked to open, and the login.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/launcher.h"
#include "client/settings.h"
#include "devcloud/credentials/credentials.h"
#include "serviceconnector/serviceconnector.h"

namespace {

TEST(Launcher, SshTunnelOfAChannel) {
  auto session = std::make_shared<components::ClientTunnel>();
  session->TunnelId = "0b3e-77aa-41c2";
  serviceconnector::GetInstance().ClientTunnel = session;
  client::_defaultProxyPort = 41000;
  const std::string key = devcloud::MakeSshKey().privateKeyPem;

  struct Case {
    std::string name;
    std::string bridgeIp, bridgePort;
    std::string remotePort;
    std::string sshKey;
    reversessh::Endpoint local;
    int remote;
    std::size_t methods;
  };
  const Case cases[] = {
      {"internal proxy", "", "", "52001", key, {"127.0.0.1", 41000}, 52001, 1},
      {"bridge proxy", "10.0.0.7", "3128", "52001", key, {"10.0.0.7", 3128}, 52001, 1},
      {"bridge ip alone", "10.0.0.7", "", "52001", key, {"10.0.0.7", 41000}, 52001, 1},
      {"bridge port alone", "", "8888", "52001", key, {"localhost", 8888}, 52001, 1},
      {"remote port not a number", "", "", "52x", key, {"127.0.0.1", 41000}, 0, 1},
      {"key that does not parse", "", "", "52001", "not a key", {"127.0.0.1", 41000}, 52001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::bridgeProxyIp = c.bridgeIp;
    client::bridgeProxyPort = c.bridgePort;
    const components::Channel channel{"node.example:443", "40123", c.remotePort};

    const reversessh::SSHtunnel tunnel = client::sshTunnelFor(channel, c.sshKey);
    EXPECT_EQ(tunnel.Local.String(), c.local.String());
    EXPECT_EQ(tunnel.Server.String(), "127.0.0.1:40123");
    EXPECT_EQ(tunnel.Remote.String(), "localhost:" + std::to_string(c.remote));
    EXPECT_EQ(tunnel.Channel, channel);
    EXPECT_EQ(tunnel.Config.User, "0b3e77aa41c2");
    EXPECT_EQ(tunnel.Config.Auth.size(), c.methods);
    ASSERT_TRUE(tunnel.Config.HostKey);
    EXPECT_FALSE(tunnel.Config.HostKey("SHA256:anything"));
    EXPECT_EQ(tunnel.Config.Timeout, std::chrono::seconds(30));
  }
  client::bridgeProxyIp.clear();
  client::bridgeProxyPort.clear();
}

}  // namespace
