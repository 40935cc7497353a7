// The whole data path of a channel, as the launcher wires it: a device on
// the node's forwarded port -> node -> SSH -> TLS client tunnel -> the local
// endpoint, and back, byte-exact; the node verifies the client certificate.
// Wired by loopback TCP, and joined within the process by in-process streams.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "asio/inprocess_stream.h"
#include "asio/loop_pool.h"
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
namespace asio = boost::asio;

// The descriptors this process holds, less the sockets on the ports of the
// node's forward and of the echo server: they run in this process too, and
// what they keep is not the client's.
std::size_t clientDescriptors(std::initializer_list<uint16_t> othersPorts) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    const int fd = std::stoi(entry.path().filename().string());
    const bool others = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                        local.sin_family == AF_INET &&
                        std::find(othersPorts.begin(), othersPorts.end(), ntohs(local.sin_port)) != othersPorts.end();
    if (!others) ++count;
  }
  return count;
}

// Echoes a stream handed over within the process, on a loop of its own,
// until the peer ends its side; then ends its own and closes.
asio::awaitable<void> echo(net::InProcessSocket stream) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [writeError, written] =
          co_await asio::async_write(stream, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (writeError) co_return;
    }
    if (readError) break;
  }
  boost::system::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
}

net::LoopPool& echoLoops() {
  static net::LoopPool loops(1);
  return loops;
}

bool echoInProcess(net::FarEnd stream) {
  auto& loop = echoLoops().next();
  asio::co_spawn(loop, echo(net::InProcessSocket(loop.get_executor(), std::move(stream))), asio::detached);
  return true;
}

class ReverseTunnelThroughTls : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Wiring, ReverseTunnelThroughTls, ::testing::Values(false, true),
                         [](const auto& wiring) { return wiring.param ? "LocalJoinedInProcess" : "LoopbackTcp"; });

TEST_P(ReverseTunnelThroughTls, DeviceReachesTheLocalEndpointByteExact) {
  const bool inProcess = GetParam();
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
  std::atomic<int> sessions = 0;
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
    if (inProcess) ssh.LocalInProcess = echoInProcess;
    ssh.Start(
        [&](bool sessionUp, reversessh::SSHtunnel&, common::Error err) {
          if (sessionUp) ++sessions;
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

  // Sessions that end and come back leave no descriptor behind, whether
  // the transport was cut or the node said goodbye.
  const auto descriptors = [&] { return clientDescriptors({static_cast<uint16_t>(remotePort), echo.port()}); };
  const std::size_t before = descriptors();
  for (int drop = 1; drop <= 4; ++drop) {
    if (drop % 2 == 0) {
      node.EndSessions();
    } else {
      node.DropSessions();
    }
    ASSERT_TRUE(testsupport::eventually([&] { return sessions.load() == 1 + drop; }, 10s)) << "drop " << drop;
    ASSERT_TRUE(testsupport::eventually([&] { return node.IsForwarding(static_cast<uint16_t>(remotePort)); }, 5s));
    const auto again = testsupport::roundTrip(static_cast<uint16_t>(remotePort), payload.substr(0, 64 << 10));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), std::size_t{64 << 10});
  }
  EXPECT_TRUE(testsupport::eventually([&] { return descriptors() <= before; }, 5s))
      << descriptors() << " descriptors open, " << before << " before";

  node.Stop();
  tunnelTask.join();
  EXPECT_TRUE(sshEnd.has_value());
}

}  // namespace
