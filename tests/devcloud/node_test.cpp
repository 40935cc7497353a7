// The dev cloud's node server against independent peers: a TLS client made
// here, and OpenSSH's own client for the SSH side.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "devcloud/credentials/credentials.h"
#include "devcloud/node/node_server.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/tcp_peers.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

struct Pki {
  devcloud::CertificateAuthority ca = devcloud::CertificateAuthority::Create("Dev Cloud Test CA");
  devcloud::Identity node = ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"});
  devcloud::Identity client = ca.IssueClient("tunnel-client");
};

devcloud::NodeOptions tlsNode(const Pki& pki) {
  devcloud::NodeOptions options;
  options.certificatePem = pki.node.certificatePem;
  options.privateKeyPem = pki.node.privateKeyPem;
  options.clientCaPem = pki.ca.CertificatePem();
  return options;
}

// Handshakes as a TLS client with an optional client identity; on success
// reads the first bytes inside (the SSH server's banner). Empty on failure.
// A TLS session kept from one connection to resume it on the next.
struct SessionTicket {
  SSL_SESSION* session = nullptr;
  ~SessionTicket() { SSL_SESSION_free(session); }
};

std::optional<std::string> tlsBanner(uint16_t port, const std::string& trustedCa,
                                     const std::optional<devcloud::Identity>& identity,
                                     std::chrono::milliseconds timeout = 5s, SessionTicket* ticket = nullptr) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(trustedCa));
  context.set_verify_mode(asio::ssl::verify_peer);
  if (identity) {
    context.use_certificate_chain(asio::buffer(identity->certificatePem));
    context.use_private_key(asio::buffer(identity->privateKeyPem), asio::ssl::context::pem);
  }
  asio::ssl::stream<tcp::socket> stream(io, context);
  if (ticket != nullptr && ticket->session != nullptr) SSL_set_session(stream.native_handle(), ticket->session);
  std::optional<std::string> banner;
  asio::steady_timer deadline(io, timeout);
  deadline.async_wait([&](boost::system::error_code) { stream.lowest_layer().close(); });
  stream.lowest_layer().async_connect({asio::ip::address_v4::loopback(), port}, [&](boost::system::error_code error) {
    if (error) return;
    stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code handshakeError) {
      if (handshakeError) return;
      auto buffer = std::make_shared<std::string>(8, '\0');
      asio::async_read(stream, asio::buffer(*buffer), [&, buffer](boost::system::error_code readError, std::size_t) {
        if (!readError) banner = *buffer;
        if (ticket != nullptr) {
          SSL_SESSION_free(ticket->session);
          ticket->session = SSL_get1_session(stream.native_handle());
        }
        deadline.cancel();
        stream.lowest_layer().close();
      });
    });
  });
  io.run();
  return banner;
}

TEST(NodeServerTls, OnlyClientsWithACertificateFromItsCaGetThrough) {
  const Pki pki;
  const auto otherCa = devcloud::CertificateAuthority::Create("Another CA");
  devcloud::NodeServer node(tlsNode(pki));
  const uint16_t port = node.Start();

  struct Case {
    const char* name;
    std::optional<devcloud::Identity> identity;
    bool admitted;
  };
  const Case cases[] = {
      {"certificate from the node's CA", pki.client, true},
      {"no client certificate", std::nullopt, false},
      {"certificate from another CA", otherCa.IssueClient("intruder"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto banner = tlsBanner(port, pki.ca.CertificatePem(), c.identity);
    if (c.admitted) {
      ASSERT_TRUE(banner.has_value());
      EXPECT_EQ(banner->substr(0, 8), "SSH-2.0-");
    } else {
      EXPECT_FALSE(banner.has_value());
    }
  }
}

// stunnel, for one, resumes its TLS sessions.
TEST(NodeServerTls, ServesAClientThatResumesItsSession) {
  const Pki pki;
  devcloud::NodeServer node(tlsNode(pki));
  const uint16_t port = node.Start();
  SessionTicket ticket;
  ASSERT_TRUE(tlsBanner(port, pki.ca.CertificatePem(), pki.client, 5s, &ticket).has_value());
  ASSERT_NE(ticket.session, nullptr);
  EXPECT_TRUE(tlsBanner(port, pki.ca.CertificatePem(), pki.client, 5s, &ticket).has_value());
}

TEST(NodeServerTls, StalledHandshakeNeverAnswersAndRestartKeepsThePort) {
  const Pki pki;
  devcloud::NodeServer node(tlsNode(pki));
  const uint16_t port = node.Start();
  node.SetStallHandshake(true);
  EXPECT_FALSE(tlsBanner(port, pki.ca.CertificatePem(), pki.client, 1s).has_value());
  node.SetStallHandshake(false);

  node.Stop();
  EXPECT_EQ(testsupport::dialLoopback(port), -1);
  EXPECT_EQ(node.Start(port), port);
  EXPECT_TRUE(tlsBanner(port, pki.ca.CertificatePem(), pki.client).has_value());
}

// A TLS connection to the node, held open once the SSH banner inside it has come.
class HeldTlsConnection {
 public:
  HeldTlsConnection(uint16_t port, const Pki& pki) {
    context_.add_certificate_authority(asio::buffer(pki.ca.CertificatePem()));
    context_.set_verify_mode(asio::ssl::verify_peer);
    context_.use_certificate_chain(asio::buffer(pki.client.certificatePem));
    context_.use_private_key(asio::buffer(pki.client.privateKeyPem), asio::ssl::context::pem);
    stream_.emplace(io_, context_);  // takes the context's settings as they are now
    boost::system::error_code error;
    stream_->lowest_layer().connect({asio::ip::address_v4::loopback(), port}, error);
    if (error) return;
    stream_->async_handshake(asio::ssl::stream_base::client, [this](boost::system::error_code handshakeError) {
      if (handshakeError) return;
      asio::async_read(*stream_, asio::buffer(banner_),
                       [this](boost::system::error_code readError, std::size_t) { open_ = !readError; });
    });
    io_.run_for(5s);
  }

  bool Open() const { return open_; }

  // True when the node ends the connection within the limit (whatever it
  // sent before is read and dropped).
  bool EndsWithin(std::chrono::milliseconds limit) {
    bool ended = false;
    readUntilEnd(ended);
    io_.restart();
    io_.run_for(limit);
    return ended;
  }

 private:
  void readUntilEnd(bool& ended) {
    stream_->async_read_some(asio::buffer(banner_), [this, &ended](boost::system::error_code error, std::size_t) {
      if (error) {
        ended = true;
      } else {
        readUntilEnd(ended);
      }
    });
  }

  asio::io_context io_;
  asio::ssl::context context_{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  std::array<char, 8> banner_{};
  bool open_ = false;
};

// Test programs start other programs while nodes run: none of them may keep
// a stopped node's listener or connections alive.
TEST(NodeServerTls, StoppedNodeRefusesAndClosesWhileAProgramStartedMeanwhileRuns) {
  const Pki pki;
  devcloud::NodeServer node(tlsNode(pki));
  const uint16_t port = node.Start();
  HeldTlsConnection held(port, pki);
  ASSERT_TRUE(held.Open());
  // Its first line comes once it runs a program of its own: until then the
  // child still holds every descriptor of this process.
  testsupport::ChildProcess bystander({{"sh", "-c", "echo running; exec sleep 60"}, "", {}, ""});
  ASSERT_EQ(bystander.FirstLine(10s), "running");

  node.Stop();
  const int dialed = testsupport::dialLoopback(port);
  EXPECT_EQ(dialed, -1) << "the port still listens";
  if (dialed >= 0) ::close(dialed);
  EXPECT_TRUE(held.EndsWithin(5s)) << "the connection outlived the node";
}

TEST(NodeServerTls, RejectsCredentialsThatDoNotParse) {
  devcloud::NodeOptions options;
  options.plainTcp = true;
  options.authorized = {{"user", "ssh-ed25519 not-base64!"}};
  EXPECT_THROW(devcloud::NodeServer{options}, std::runtime_error);
  options.authorized.clear();
  options.sshHostKeyPem = "-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_THROW(devcloud::NodeServer{options}, std::runtime_error);
}

// OpenSSH's client asks for the forward the way any client does; what the
// node does with it is checked from the device side.
class NodeServerWithOpenSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto key = devcloud::MakeSshKey();
    testsupport::writeFile(dir / "id", key.privateKeyPem);
    ::chmod((dir / "id").c_str(), 0600);
    devcloud::NodeOptions options;
    options.plainTcp = true;
    options.authorized = {{"tunnel", key.publicKeyOpenSsh}};
    node.emplace(options);
    nodePort = node->Start();
  }

  std::unique_ptr<testsupport::ChildProcess> sshReverse(uint16_t remotePort, uint16_t localPort) {
    return std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::Options{
        {"ssh", "-N", "-F", "/dev/null", "-i", (dir / "id").string(), "-p", std::to_string(nodePort), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
         "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=1", "-o", "ConnectTimeout=10", "-R",
         "127.0.0.1:" + std::to_string(remotePort) + ":127.0.0.1:" + std::to_string(localPort), "tunnel@127.0.0.1"},
        "", {}, (dir / "ssh.log").string()});
  }

  testsupport::TempDir dir;
  std::optional<devcloud::NodeServer> node;
  uint16_t nodePort = 0;
};

TEST_F(NodeServerWithOpenSsh, ForwardsDeviceConnectionsByteExactAndAnswersKeepAlives) {
  testsupport::EchoServer echo;
  const uint16_t remotePort = static_cast<uint16_t>(testsupport::freePort());
  auto ssh = sshReverse(remotePort, echo.port());
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 10s))
      << testsupport::readFile(dir / "ssh.log");

  const std::string payload = testsupport::randomBytes(4 << 20);
  const auto echoed = testsupport::roundTrip(remotePort, payload);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_TRUE(*echoed == payload) << "received " << echoed->size() << " of " << payload.size() << " bytes";

  EXPECT_TRUE(testsupport::eventually([&] { return node->Stats().keepAlivesAnswered > 0; }, 5s));
  EXPECT_FALSE(ssh->Wait(0ms).has_value()) << "the keep-alive answers must keep the client content";
}

TEST_F(NodeServerWithOpenSsh, RefusedForwardAndDroppedSessionEndTheClient) {
  const uint16_t remotePort = static_cast<uint16_t>(testsupport::freePort());
  node->SetRefuseForwards(true);
  auto refused = sshReverse(remotePort, static_cast<uint16_t>(testsupport::freePort()));
  EXPECT_NE(refused->Wait(10s), std::optional<int>(0));
  EXPECT_FALSE(node->IsForwarding(remotePort));

  node->SetRefuseForwards(false);
  auto dropped = sshReverse(remotePort, static_cast<uint16_t>(testsupport::freePort()));
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 10s));
  node->DropSessions();
  EXPECT_TRUE(dropped->Wait(10s).has_value());
  EXPECT_TRUE(testsupport::eventually([&] { return !node->IsForwarding(remotePort); }, 5s));
  EXPECT_EQ(testsupport::dialLoopback(remotePort), -1);
}

}  // namespace
