// The channel's whole data path with the TLS tunnel leaving through the
// outgoing proxy: a device on the node's forwarded port -> dev cloud node ->
// SSH -> TLS -> tinyproxy (Basic credentials) -> TLS client tunnel -> the
// local endpoint, and back, byte-exact.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "components/base64.h"
#include "devcloud/credentials/credentials.h"
#include "devcloud/node/node_server.h"
#include "ghostunnel/tunnel.h"
#include "kelvologging/kelvologging.h"
#include "ssh/reversessh.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/tcp_peers.h"
#include "support/tinyproxy.h"

namespace ghostunnel {
namespace {

using namespace std::chrono_literals;

std::uint16_t unusedPort() { return static_cast<std::uint16_t>(testsupport::freePort()); }

TEST(NodeChainTest, DeviceReachesTheLocalEndpointThroughTinyproxy) {
  const auto ca = devcloud::CertificateAuthority::Create("Chain CA");
  const auto nodeIdentity = ca.IssueServer("node", {"localhost"}, {"127.0.0.1"});
  const auto client = ca.IssueClient("tunnel-client");
  const auto sshKey = devcloud::MakeSshKey();
  const std::string user = "7d1e0c9a5b3f4e2d8c6a4b2e0f1d3c5a";

  devcloud::NodeOptions options;
  options.certificatePem = nodeIdentity.certificatePem;
  options.privateKeyPem = nodeIdentity.privateKeyPem;
  options.clientCaPem = ca.CertificatePem();
  options.authorized = {{user, sshKey.publicKeyOpenSsh}};
  devcloud::NodeServer node(options);
  const std::uint16_t nodePort = node.Start();

  testsupport::Tinyproxy proxy("tunnel-user", "s3cret");
  ASSERT_TRUE(proxy.ready());
  testsupport::EchoServer endpoint;
  const std::uint16_t listenPort = unusedPort();
  const std::uint16_t remotePort = unusedPort();

  GTunnel tls;
  tls.ListenPort = std::to_string(listenPort);
  tls.TargetHost = "127.0.0.1";
  tls.TargetPort = std::to_string(nodePort);
  tls.Tunnel.SshKey = components::encodeBase64(sshKey.privateKeyPem);
  tls.Tunnel.KeyCert = components::encodeBase64(devcloud::Pkcs12Keystore(client, ca.CertificatePem()));
  tls.Tunnel.RootCa = components::encodeBase64(ca.CertificatePem());
  tls.Channel = {"127.0.0.1:" + tls.TargetPort, tls.ListenPort, std::to_string(remotePort)};
  tls.Settings = std::make_shared<proxydetect::ProxySettings>(
      proxydetect::ProxySettings{"127.0.0.1", std::to_string(proxy.port()), "tunnel-user", "s3cret", false});

  std::promise<bool> sessionUp;
  bool reported = false;
  tls.Callback = [&](GTunnel& up, bool result, common::Error) {
    if (!result) {
      sessionUp.set_value(false);
      return;
    }
    // The SSH tunnel runs inside the callback, as the launcher runs it.
    reversessh::SSHtunnel ssh;
    ssh.Local = {"127.0.0.1", endpoint.port()};
    ssh.Server = {"127.0.0.1", listenPort};
    ssh.Remote = {"127.0.0.1", remotePort};
    ssh.Channel = up.Channel;
    ssh.Config.User = user;
    if (auto method = reversessh::PublicKeyFile(up.Tunnel.GetSshKey())) ssh.Config.Auth.push_back(*method);
    ssh.Config.HostKey = reversessh::InsecureIgnoreHostKey();
    ssh.Start(
        [&](bool isUp, reversessh::SSHtunnel&, common::Error) {
          if (!reported) sessionUp.set_value(isUp);
          reported = true;
        },
        kelvologging::GetLogger());
    up.Stop();
  };
  std::thread task([&] { RunTunnel(tls); });

  auto up = sessionUp.get_future();
  ASSERT_EQ(up.wait_for(30s), std::future_status::ready);
  bool sshCameUp = up.get();
  if (sshCameUp) {
    ASSERT_TRUE(testsupport::eventually([&] { return node.IsForwarding(remotePort); }, 5s));
    const std::string payload = testsupport::randomBytes(4 << 20, 5);
    const auto echoed = testsupport::roundTrip(remotePort, payload);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_TRUE(*echoed == payload) << "received " << echoed->size() << " of " << payload.size() << " bytes";
  }
  // A refusing node makes the SSH tunnel give up at once, which ends the callback.
  node.SetRefuseForwards(true);
  node.DropSessions();
  task.join();
  EXPECT_TRUE(sshCameUp);
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

}  // namespace
}  // namespace ghostunnel
