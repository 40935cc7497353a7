// The whole data path of a channel, as the launcher wires it: a device on
// the node's forwarded port -> node -> SSH -> TLS client tunnel -> the local
// endpoint, and back, byte-exact; the node verifies the client certificate.

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "components/base64.h"
#include "devcloud/credentials/credentials.h"
#include "devcloud/node/node_server.h"
#include "ghostunnel/tunnel.h"
#include "kelvologging/kelvologging.h"
#include "ssh/reversessh.h"
#include "support/child_process.h"
#include "support/tcp_peers.h"
#include "tunnel_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(ReverseTunnelThroughTls, DeviceReachesTheLocalEndpointByteExact) {
  const auto ca = devcloud::CertificateAuthority::Create("Dev Cloud Test CA");
  const auto nodeIdentity = ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"});
  const auto clientIdentity = ca.IssueClient("tunnel-client");
  const auto sshKey = devcloud::MakeSshKey();
  const std::string user = "0f3c9d2e41aa4b7c9e55a1b2c3d4e5f6";

  devcloud::NodeOptions options;
  options.certificatePem = nodeIdentity.certificatePem;
  options.privateKeyPem = nodeIdentity.privateKeyPem;
  options.clientCaPem = ca.CertificatePem();
  options.authorized = {{user, sshKey.publicKeyOpenSsh}};
  devcloud::NodeServer node(options);
  const uint16_t nodePort = node.Start();

  testsupport::EchoServer echo;
  const int listenPort = sshtest::unusedPort();
  const int remotePort = sshtest::unusedPort();

  ghostunnel::GTunnel tls;
  tls.ListenPort = std::to_string(listenPort);
  tls.TargetHost = "localhost";
  tls.TargetPort = std::to_string(nodePort);
  tls.Tunnel.SshKey = components::encodeBase64(sshKey.privateKeyPem);
  tls.Tunnel.KeyCert = components::encodeBase64(devcloud::Pkcs12Keystore(clientIdentity, ca.CertificatePem()));
  tls.Tunnel.RootCa = components::encodeBase64(ca.CertificatePem());
  tls.Channel = {"localhost:" + tls.TargetPort, tls.ListenPort, std::to_string(remotePort)};

  std::promise<bool> sshUp;
  bool sshUpSet = false;
  common::Error sshEnd;
  tls.Callback = [&](ghostunnel::GTunnel& up, bool result, common::Error) {
    if (!result) {
      sshUp.set_value(false);
      return;
    }
    // As the launcher does: the SSH tunnel runs inside the TLS tunnel's callback.
    reversessh::SSHtunnel ssh;
    ssh.Local = {"localhost", echo.port()};
    ssh.Server = {"localhost", listenPort};
    ssh.Remote = {"localhost", remotePort};
    ssh.Channel = up.Channel;
    ssh.Config.User = user;
    if (auto method = reversessh::PublicKeyFile(up.Tunnel.GetSshKey())) ssh.Config.Auth.push_back(*method);
    ssh.Config.HostKey = reversessh::InsecureIgnoreHostKey();
    ssh.Start(
        [&](bool sessionUp, reversessh::SSHtunnel&, common::Error err) {
          if (sessionUp && !sshUpSet) {
            sshUpSet = true;
            sshUp.set_value(true);
          } else if (!sessionUp) {
            sshEnd = err;
            if (!sshUpSet) sshUp.set_value(false);
          }
        },
        kelvologging::GetLogger());
    up.Stop();  // the SSH tunnel gave up: let RunTunnel return
  };
  std::thread tunnelTask([&] { ghostunnel::RunTunnel(tls); });

  auto up = sshUp.get_future();
  ASSERT_EQ(up.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(up.get());
  ASSERT_TRUE(testsupport::eventually([&] { return node.IsForwarding(static_cast<uint16_t>(remotePort)); }, 5s));

  const std::string payload = testsupport::randomBytes(4 << 20, 11);
  const auto echoed = testsupport::roundTrip(static_cast<uint16_t>(remotePort), payload);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_TRUE(*echoed == payload) << "received " << echoed->size() << " of " << payload.size() << " bytes";

  node.Stop();
  tunnelTask.join();
  EXPECT_TRUE(sshEnd.has_value());
}

}  // namespace
