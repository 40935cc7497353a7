#include "ghostunnel/tunnel.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "components/base64.h"
#include "dial_support.h"
#include "log_capture.h"
#include "status/metrics_registry.h"
#include "support/loopback.h"
#include "support/tcp_peers.h"
#include "support/tinyproxy.h"
#include "tls_node.h"

namespace ghostunnel {
namespace {

using fixtures::cloud;
using fixtures::LogCapture;
using fixtures::TlsNode;
using namespace std::chrono_literals;

// KeyCert and RootCa are base64 text, so the failure cases below encode their bad values too: the
// content has to be what fails, not the decoding.
components::Tunnel tunnelRecord(const std::string& keystore, const std::string& rootCa) {
  components::Tunnel record;
  record.KeyCert = components::encodeBase64(keystore);
  record.RootCa = components::encodeBase64(rootCa);
  record.SshKey = components::encodeBase64("not used here");
  return record;
}

// Both ports appear twice, in their own fields and in Channel, and have to agree. Settings stays
// unset, so tests that want a proxy add it.
GTunnel request(std::uint16_t nodePort, std::uint16_t listenPort) {
  GTunnel tunnel;
  tunnel.ListenPort = std::to_string(listenPort);
  tunnel.TargetHost = "127.0.0.1";
  tunnel.TargetPort = std::to_string(nodePort);
  tunnel.Tunnel = tunnelRecord(cloud().keystore, cloud().ca.CertificatePem());
  tunnel.Channel = {"127.0.0.1:" + std::to_string(nodePort), std::to_string(listenPort), "9000"};
  return tunnel;
}

std::uint16_t freeLoopbackPort() { return static_cast<std::uint16_t>(testsupport::freePort()); }

struct Outcome {
  bool success = false;
  common::Error err;
};

// RunTunnel in a task of its own, as the launcher runs it. The callback
// records its outcome and, on success, runs `whileUp` before returning,
// the way the launcher's callback runs the SSH tunnel. Stopped at the end.
class RunningTunnel {
 public:
  RunningTunnel(GTunnel tunnel, std::function<void()> whileUp = {}) : tunnel_(std::move(tunnel)) {
    // Replaces any callback the tunnel came with. It holds this, so the object must stay in place
    // while the task runs.
    tunnel_.Callback = [this, whileUp](GTunnel&, bool success, common::Error err) {
      // Counted first, so that a second call would show in calls() even though setting the promise
      // again throws.
      ++calls_;
      if (success && whileUp) whileUp();
      // Set only after whileUp has returned, so waiting for the outcome also waits for the
      // traffic, and what whileUp wrote can then be read by the test thread.
      outcome_.set_value({success, err});
    };
    task_ = std::thread([this] { result_ = RunTunnel(tunnel_); });
  }
  ~RunningTunnel() {
    // Lets the callback finish before Stop, so the traffic of a running test is not cut short. The
    // join must follow, because destroying a joinable std::thread ends the program.
    outcome(30s);
    tunnel_.Stop();
    if (task_.joinable()) task_.join();
  }

  // The callback's outcome, once it has returned.
  Outcome outcome(std::chrono::seconds timeout) {
    // A promise gives out its future only once. The shared copy lets outcome() be called again, as
    // the destructor does after a test has already read it. There is no lock, so call it from one
    // thread.
    if (!outcomeRead_.valid()) outcomeRead_ = outcome_.get_future().share();
    if (outcomeRead_.wait_for(timeout) != std::future_status::ready) return {false, "test: no callback"};
    return outcomeRead_.get();
  }
  int calls() const { return calls_; }
  // RunTunnel's result, once the task has ended (failures end it).
  common::Error result() {
    // The join makes result_ readable without a lock. It waits for RunTunnel to return, and Stop
    // is called only in the destructor, so use this only after a failed start.
    if (task_.joinable()) task_.join();
    return result_;
  }

 private:
  GTunnel tunnel_;
  std::promise<Outcome> outcome_;
  std::shared_future<Outcome> outcomeRead_;
  std::atomic<int> calls_{0};
  common::Error result_;
  std::thread task_;
};

// Sends data through the listen port and reads the echo, both at once.
std::string roundTrip(std::uint16_t port, const std::string& data) {
  int fd = testsupport::dialLoopback(port);
  if (fd < 0) return "test: connect refused";
  // Sending and receiving in turn could block with megabytes of data: the unread echo would fill
  // the socket buffers and stall the sender. The descriptor is closed only after the join, while
  // nobody uses it.
  std::thread sender([&] { testsupport::sendAll(fd, data); });
  std::string back = testsupport::receiveUpTo(fd, data.size(), 10s);
  sender.join();
  ::close(fd);
  return back;
}

TEST(TunnelTest, BytesComeBackUnchangedWhileTheCallbackRuns) {
  TlsNode node({cloud().node, cloud().ca.CertificatePem()});
  std::uint16_t listenPort = freeLoopbackPort();
  LogCapture log;
  const std::string data = testsupport::randomBytes(4 << 20);
  std::string echoed;
  auto& success = ::status::DefaultRegistry().GetOrRegisterCounter("tls.accept.success");
  auto before = success.Count();
  {
    RunningTunnel tunnel(request(node.port(), listenPort), [&] { echoed = roundTrip(listenPort, data); });
    Outcome outcome = tunnel.outcome(30s);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.err, common::NoError);
    EXPECT_EQ(tunnel.calls(), 1);
  }
  EXPECT_TRUE(echoed == data) << "echoed " << echoed.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(success.Count() - before, 1);
  ASSERT_EQ(node.hellos().size(), 1u);
  EXPECT_EQ(node.hellos()[0].clientSubject, "tunnel-client");
  // Both directions: one opening and one closing line each.
  EXPECT_TRUE(log.waitFor({"INFO", "closed pipe: tcp:"}, 2, 5s)) << log.text();
  EXPECT_EQ(log.lines({"INFO", "opening pipe: tcp:"}).size(), 2u) << log.text();
  EXPECT_EQ(log.lines({"opening pipe: tcp:127.0.0.1:" + std::to_string(node.port()) + " <- tcp:127.0.0.1:"}).size(), 1u) << log.text();
}

TEST(TunnelTest, ThroughTinyproxyWithBasicCredentials) {
  TlsNode node({cloud().node, cloud().ca.CertificatePem()});
  testsupport::Tinyproxy proxy("tunnel-user", "s3cret");
  ASSERT_TRUE(proxy.ready());
  std::uint16_t listenPort = freeLoopbackPort();
  GTunnel tunnel = request(node.port(), listenPort);
  tunnel.Settings = std::make_shared<proxydetect::ProxySettings>(
      proxydetect::ProxySettings{"127.0.0.1", std::to_string(proxy.port()), "tunnel-user", "s3cret", false});
  const std::string data = testsupport::randomBytes(1 << 20, 11);
  std::string echoed;
  {
    RunningTunnel running(std::move(tunnel), [&] { echoed = roundTrip(listenPort, data); });
    EXPECT_TRUE(running.outcome(30s).success);
  }
  EXPECT_TRUE(echoed == data) << "echoed " << echoed.size() << " of " << data.size() << " bytes";
  // The echo alone would also succeed over a direct connection. The CONNECT in the proxy's log
  // shows that the bytes took the proxy.
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

TEST(TunnelTest, WrongProxyPasswordDropsTheConnection) {
  TlsNode node({cloud().node, cloud().ca.CertificatePem()});
  testsupport::Tinyproxy proxy("tunnel-user", "s3cret");
  ASSERT_TRUE(proxy.ready());
  std::uint16_t listenPort = freeLoopbackPort();
  GTunnel tunnel = request(node.port(), listenPort);
  tunnel.Settings = std::make_shared<proxydetect::ProxySettings>(
      proxydetect::ProxySettings{"127.0.0.1", std::to_string(proxy.port()), "tunnel-user", "wrong", false});
  LogCapture log;
  RunningTunnel running(std::move(tunnel), [&] {
    int fd = testsupport::dialLoopback(listenPort);
    EXPECT_TRUE(testsupport::closedByPeer(fd, 15s));
    ::close(fd);
  });
  // The start still succeeds: the refused password costs only the accepted connection, which the
  // tunnel closes.
  EXPECT_TRUE(running.outcome(30s).success);
  // The text stops after 40, so it matches 407 as well as other statuses from 400 to 409.
  EXPECT_EQ(log.lines({"ERROR", "http_tunnel: failed proxying 40"}).size(), 1u) << log.text();
  // The password must not reach the log. The search is for the bare word, so no other message may
  // contain it either.
  EXPECT_EQ(log.text().find("wrong"), std::string::npos) << log.text();
}

TEST(TunnelTest, NodeClosingEndsBothDirections) {
  auto node = std::make_unique<TlsNode>(TlsNode::Options{cloud().node, cloud().ca.CertificatePem()});
  std::uint16_t listenPort = freeLoopbackPort();
  LogCapture log;
  RunningTunnel running(request(node->port(), listenPort), [&] {
    int fd = testsupport::dialLoopback(listenPort);
    testsupport::sendAll(fd, "hello");
    // The echo proves that the connection reaches the node before the node goes away. Otherwise
    // the close could hit the dial instead of the copying.
    EXPECT_EQ(testsupport::receiveUpTo(fd, 5, 10s), "hello");
    node.reset();  // the node ends its side of every connection
    EXPECT_TRUE(testsupport::closedByPeer(fd, 10s));
    ::close(fd);
  });
  EXPECT_TRUE(running.outcome(30s).success);
  // Both copies must have logged their end before the errors are counted, or a late error line
  // would be missed.
  EXPECT_TRUE(log.waitFor({"INFO", "closed pipe"}, 2, 5s)) << log.text();
  // Only the client-to-node copy, cut short by the close, reports an error.
  auto errors = log.lines({"ERROR"});
  ASSERT_EQ(errors.size(), 1u) << log.text();
  // The listen port stands on the left, so this is a read on the tunnel's end of the local
  // connection. The client's own port is not known here and is left out.
  EXPECT_NE(errors[0].find("read tcp 127.0.0.1:" + std::to_string(listenPort) + "->127.0.0.1:"), std::string::npos) << errors[0];
}

TEST(TunnelTest, ClosingTheLocalConnectionSendsCloseNotifyToTheNode) {
  TlsNode node({cloud().node, cloud().ca.CertificatePem()});
  std::uint16_t listenPort = freeLoopbackPort();
  RunningTunnel running(request(node.port(), listenPort), [&] {
    int fd = testsupport::dialLoopback(listenPort);
    testsupport::sendAll(fd, "hello");
    EXPECT_EQ(testsupport::receiveUpTo(fd, 5, 10s), "hello");
    ::close(fd);
    // Waits inside the callback, while the tunnel is still running, so that the node sees the
    // effect of the local close and not of Stop.
    EXPECT_TRUE(node.waitForClosedConnections(1, 10s));
  });
  EXPECT_TRUE(running.outcome(30s).success);
  EXPECT_EQ(node.endings(), std::vector<std::string>{"close_notify"});
}

TEST(TunnelTest, RenegotiationIsRefusedAndTheConnectionEndsCleanly) {
  // TLS 1.3 has no renegotiation, so the node is held to TLS 1.2.
  TlsNode node({cloud().node, cloud().ca.CertificatePem(), /*tls12Only=*/true, /*stall=*/false, /*renegotiate=*/true});
  std::uint16_t listenPort = freeLoopbackPort();
  LogCapture log;
  RunningTunnel running(request(node.port(), listenPort), [&] {
    int fd = testsupport::dialLoopback(listenPort);
    testsupport::sendAll(fd, "hello");
    EXPECT_EQ(testsupport::receiveUpTo(fd, 5, 10s), "hello");
    // The node asks to renegotiate, is refused, and gives up the connection.
    EXPECT_TRUE(testsupport::closedByPeer(fd, 10s));
    ::close(fd);
  });
  EXPECT_TRUE(running.outcome(30s).success);
  EXPECT_TRUE(node.waitForClosedConnections(1, 10s));
  EXPECT_EQ(node.endings(), std::vector<std::string>{"no renegotiation"});
  EXPECT_EQ(log.lines({"ERROR", "tls: refused the node's request to renegotiate"}).size(), 1u) << log.text();
  // This is asio's text for a TLS failure without a known cause. The refusal has its own message
  // and must not show up as this one.
  EXPECT_EQ(log.text().find("unspecified system error"), std::string::npos) << log.text();
}

TEST(TunnelTest, UnreachableNodeDropsOnlyThatConnection) {
  std::uint16_t nodePort = freeLoopbackPort();
  std::uint16_t listenPort = freeLoopbackPort();
  LogCapture log;
  auto& total = ::status::DefaultRegistry().GetOrRegisterCounter("tls.accept.total");
  auto& success = ::status::DefaultRegistry().GetOrRegisterCounter("tls.accept.success");
  auto totalBefore = total.Count();
  auto successBefore = success.Count();
  RunningTunnel running(request(nodePort, listenPort), [&] {
    for (int i = 0; i < 2; ++i) {  // the second shows the tunnel still accepts
      int fd = testsupport::dialLoopback(listenPort);
      EXPECT_TRUE(testsupport::closedByPeer(fd, 15s));
      ::close(fd);
    }
  });
  EXPECT_TRUE(running.outcome(40s).success);
  std::string refused = "dial tcp 127.0.0.1:" + std::to_string(nodePort) + ": Connection refused";
  EXPECT_TRUE(log.waitFor({"ERROR", refused}, 2, 5s)) << log.text();
  EXPECT_EQ(total.Count() - totalBefore, 2);
  EXPECT_EQ(success.Count() - successBefore, 0);
}

TEST(TunnelTest, ListenPortInUse) {
  std::uint16_t port = 0;
  // Kept open until the end of the test, so the tunnel's bind has to fail.
  int occupied = testsupport::listenOnLoopback(port);
  LogCapture log;
  RunningTunnel running(request(freeLoopbackPort(), port));
  Outcome outcome = running.outcome(30s);
  std::string error = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use";
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.err, error);
  // The same error must arrive on both paths, through the callback and as RunTunnel's return
  // value.
  EXPECT_EQ(running.result(), error);
  EXPECT_EQ(running.calls(), 1);
  EXPECT_EQ(log.lines({"ERROR", "error parsing client listen address " + error}).size(), 1u) << log.text();
  EXPECT_EQ(log.lines({"ERROR", "error from client listen: " + error}).size(), 1u) << log.text();
  ::close(occupied);
}

// Tunnels that can't start: one failed callback with the error, one log line.
struct StartFailure {
  // Becomes part of the test's name, so letters, digits and underscores only.
  const char* name;
  // Changes one setting of a request that would otherwise work, so the failure can be traced to
  // it.
  std::function<void(GTunnel&)> spoil;
  // Compared whole with the error, while logLine needs to be only a part of the logged line: the
  // proxy case leaves out the URL there.
  const char* error;
  // Given per case because the levels differ: certificate loading failures are logged as INFO, the
  // others as ERROR.
  const char* level;
  const char* logLine;
};

// Without this, GoogleTest would print the parameter as raw bytes.
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class TunnelStartFailures : public ::testing::TestWithParam<StartFailure> {};

TEST_P(TunnelStartFailures, CallbackOnceWithTheError) {
  const StartFailure& c = GetParam();
  GTunnel tunnel = request(freeLoopbackPort(), freeLoopbackPort());
  c.spoil(tunnel);
  // Created before the tunnel starts, so that a failure logged right away is captured.
  LogCapture log;
  RunningTunnel running(std::move(tunnel));
  Outcome outcome = running.outcome(30s);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.err, c.error);
  EXPECT_EQ(running.result(), c.error);
  EXPECT_EQ(running.calls(), 1);
  // The blanks around the level make it match as a word of its own.
  EXPECT_EQ(log.lines({std::string(" ") + c.level + " ", c.logLine}).size(), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TunnelStartFailures,
    ::testing::Values(
        StartFailure{"GarbageKeystore", [](GTunnel& g) { g.Tunnel.KeyCert = components::encodeBase64("\x01\x02 no keystore"); },
                     "unable to guess format for input stream", "INFO",
                     "error: unable to load certificates: unable to guess format for input stream"},
        StartFailure{"KeyWithoutCertificate",
                     [](GTunnel& g) { g.Tunnel.KeyCert = components::encodeBase64(cloud().client.privateKeyPem); },
                     "tls: failed to find \"CERTIFICATE\" PEM block in certificate input", "INFO",
                     "error: unable to load certificates: tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
        StartFailure{"GarbageRootCa", [](GTunnel& g) { g.Tunnel.RootCa = components::encodeBase64("no certificates here"); },
                     "unable to read certificates from CA bundle", "ERROR", "error: unable to build dialer: unable to read certificates from CA bundle"},
        StartFailure{"InvalidProxyAddress",
                     [](GTunnel& g) {
                       // The blank in the host name makes the proxy URL invalid, so the start
                       // fails while the dialer is built, before any connection is tried.
                       g.Settings = std::make_shared<proxydetect::ProxySettings>(proxydetect::ProxySettings{"bad host", "3128", "", "", false});
                     },
                     "invalid outgoing proxy URL http://bad host:3128", "ERROR", "error: unable to build dialer: invalid outgoing proxy URL"},
        StartFailure{"ListenPortNotANumber", [](GTunnel& g) { g.ListenPort = "http"; }, "address 127.0.0.1:http: invalid port", "ERROR",
                     "error from client listen: address 127.0.0.1:http: invalid port"}),
    [](const ::testing::TestParamInfo<StartFailure>& p) { return p.param.name; });

}  // namespace
}  // namespace ghostunnel
