#include "ghostunnel/dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "components/base64.h"
#include "dial_support.h"
#include "fake_proxy.h"
#include "support/child_process.h"
#include "support/hanging_lookup.h"
#include "support/microsocks.h"
#include "tls_node.h"

namespace ghostunnel {
namespace {

using fixtures::cloud;
using fixtures::dialNode;
using fixtures::TlsNode;

std::string address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Writes text through the stream and reads the node's echo back.
std::string echo(TlsStream& stream, const std::string& text) {
  // The coroutine uses stream, text and this lambda by reference, so echo must not return before
  // it has ended. Both ways out below keep to that.
  auto roundTrip = [&]() -> boost::asio::awaitable<std::string> {
    if (co_await stream.Write(boost::asio::buffer(text))) co_return "write failed";
    std::string back;
    char piece[256];
    while (back.size() < text.size()) {
      // Asks for no more than is still missing: with 3 of the 4 bytes of "ping" read, the next
      // read takes at most 1, so back cannot grow longer than text.
      auto [ec, n] = co_await stream.ReadSome(boost::asio::buffer(piece, std::min(sizeof piece, text.size() - back.size())));
      // The bytes read so far are kept in the result, so a failed comparison shows how far the
      // echo got.
      if (ec) co_return back + " (read failed: " + ec.message() + ")";
      back.append(piece, n);
    }
    co_return back;
  };
  // Spawned on the stream's executor, so its reads and writes do not run on the test thread.
  auto done = boost::asio::co_spawn(stream.next_layer().get_executor(), roundTrip(), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The socket is not safe for use from two threads, so the close is posted to its executor. It
    // makes the pending read or write end with an error, which lets the wait below finish and
    // keeps the coroutine from outliving the locals it refers to.
    boost::asio::post(stream.next_layer().get_executor(), [&stream] { stream.next_layer().close(); });
    done.wait();
    return "echo did not end";
  }
  return done.get();
}

// One node identity, the name it is dialed under and the expected outcome. Identities and roots
// are functions, not values, so listing the cases makes no certificates; cloud() is called once a
// test asks for one.
struct HandshakeCase {
  const char* name;
  devcloud::Identity (*nodeIdentity)();
  const char* serverName;
  const char* error;  // nullptr: the handshake succeeds
  // What the client trusts. A case overrides it to vary the root bundle while the node's identity
  // stays the same.
  std::string (*rootCa)() = [] { return cloud().ca.CertificatePem(); };
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class NodeVerification : public ::testing::TestWithParam<HandshakeCase> {};

// A success must carry data both ways and show the client's certificate at the node. A failure
// must leave no stream here and no recorded hello there, because the client gives up before the
// node's side of the handshake is done.
TEST_P(NodeVerification, OnlyTheTunnelsCaForTheNodesNameIsAccepted) {
  const HandshakeCase& c = GetParam();
  TlsNode node({c.nodeIdentity(), cloud().ca.CertificatePem()});
  TcpDialer dialer;
  TlsDialResult result = dialNode(dialer, address(node.port()), c.serverName, dialTimeout, fixtures::clientConfig(c.rootCa()));
  if (c.error == nullptr) {
    ASSERT_EQ(result.Err, common::NoError);
    EXPECT_EQ(echo(*result.Stream, "ping"), "ping");
    // Needs no wait, since an echo can only come from a node that has finished its handshake.
    ASSERT_EQ(node.hellos().size(), 1u);
    EXPECT_EQ(node.hellos()[0].clientSubject, "tunnel-client");
  } else {
    EXPECT_EQ(result.Err, c.error);
    EXPECT_EQ(result.Stream, nullptr);
    EXPECT_TRUE(node.hellos().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, NodeVerification,
    ::testing::Values(
        HandshakeCase{"ByAddress", [] { return cloud().node; }, "127.0.0.1", nullptr},
        HandshakeCase{"ByName", [] { return cloud().node; }, "localhost", nullptr},
        HandshakeCase{"OtherCa", [] { return cloud().nodeOfOtherCa; }, "127.0.0.1",
                      "tls: failed to verify certificate: unable to get local issuer certificate"},
        HandshakeCase{"OtherAddress", [] { return cloud().nodeForOtherName; }, "127.0.0.1",
                      "tls: failed to verify certificate: IP address mismatch"},
        HandshakeCase{"OtherName", [] { return cloud().nodeForOtherName; }, "localhost",
                      "tls: failed to verify certificate: hostname mismatch"},
        // Every certificate of the root bundle is an anchor, self-signed or not.
        HandshakeCase{"AnchorIsAnIntermediate", [] { return cloud().nodeUnderIntermediate; }, "localhost", nullptr,
                      [] { return cloud().intermediate.CertificatePem(); }},
        HandshakeCase{"IntermediateWithoutItsRoot", [] { return cloud().nodeUnderIntermediate; }, "localhost",
                      "tls: failed to verify certificate: unable to get local issuer certificate"},
        // A damaged block in the root bundle hides nothing after it.
        HandshakeCase{"DamagedBlockBeforeTheRoot", [] { return cloud().node; }, "localhost", nullptr,
                      [] { return "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" + cloud().ca.CertificatePem(); }},
        // Security level 2: 2048-bit RSA keys are taken, 1024-bit ones refused.
        HandshakeCase{"Rsa2048Node", [] { return cloud().nodeRsa2048; }, "localhost", nullptr},
        HandshakeCase{"Rsa1024Node", [] { return cloud().nodeRsa1024; }, "localhost",
                      "tls: failed to verify certificate: EE certificate key too weak"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& p) { return p.param.name; });

// The node is held to TLS 1.2, so the negotiated cipher is picked from the six suites under test
// and not from the TLS 1.3 ones.
TEST(TlsDialTest, HelloOffersTheSixSuitesInOrderAndTwoCurves) {
  TlsNode node({cloud().node, cloud().ca.CertificatePem(), /*tls12Only=*/true});
  TcpDialer dialer;
  // The returned streams are dropped at once; only the hellos matter here.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    ASSERT_EQ(dialNode(dialer, address(node.port()), name).Err, common::NoError);
  }
  // The node records a hello once its side of the handshake is done, which may be just after ours.
  ASSERT_TRUE(testsupport::eventually([&] { return node.hellos().size() == 2; }, std::chrono::seconds(5)));
  auto hellos = node.hellos();
  for (const auto& hello : hellos) {
    std::vector<std::uint16_t> tls12Suites;
    // For example 0x1301 has the high byte 0x13 and is left out, while 0xC02B stays. The client's
    // order is kept.
    for (auto suite : hello.cipherSuites)
      if ((suite >> 8) != 0x13 && suite != 0x00FF) tls12Suites.push_back(suite);  // TLS 1.3 suites and the renegotiation marker aside
    // Comparing vectors checks the order of preference as well as the members.
    EXPECT_EQ(tls12Suites, (std::vector<std::uint16_t>{0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8}));
    EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{29, 23}));
    EXPECT_EQ(hello.protocol, "TLSv1.2");
    EXPECT_EQ(hello.cipher, "ECDHE-ECDSA-AES128-GCM-SHA256");
  }
  // The dials ran one after the other, so the indexes follow the order of the names in the loop
  // above.
  EXPECT_EQ(hellos[0].serverName, "localhost");
  EXPECT_EQ(hellos[1].serverName, "");  // no SNI for an address
}

TEST(TlsDialTest, NodeThatNeverAnswersTimesOutAndTheConnectionIsClosed) {
  TlsNode node({cloud().node, cloud().ca.CertificatePem(), false, /*stall=*/true});
  TcpDialer dialer;
  auto started = std::chrono::steady_clock::now();
  TlsDialResult result = dialNode(dialer, address(node.port()), "127.0.0.1");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.Err, "tls: DialWithDialer timed out");
  // The lower limit shows that the dial waited for its bound and did not fail early; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(node.waitForClosedConnections(1, std::chrono::seconds(5)));
}

TEST(TlsDialTest, RefusedConnectIsReportedUnchanged) {
  // Filled in by listenOnLoopback. Closing that listener at once leaves a port number that refuses
  // connections.
  std::uint16_t port = 0;
  ::close(testsupport::listenOnLoopback(port));  // nothing listens there any more
  TcpDialer dialer;
  EXPECT_EQ(dialNode(dialer, address(port), "127.0.0.1").Err, "dial tcp " + address(port) + ": Connection refused");
}

// A name whose lookup never ends fails its dial at the bound, whichever of
// the two bounds (the TCP dialer's, the whole dial's) is the shorter.
struct LookupBoundCase {
  const char* name;
  std::chrono::milliseconds tcpTimeout;
  // Hides the constant of the same name inside this struct only. The case list below still means
  // the constant.
  std::chrono::milliseconds dialTimeout;
  const char* error;
};

void PrintTo(const LookupBoundCase& c, std::ostream* os) { *os << c.name; }

class LookupBound : public ::testing::TestWithParam<LookupBoundCase> {};

// Both bounds end in a failed dial, so the error text is what tells which of them fired.
TEST_P(LookupBound, HangingLookupFailsTheDialAtTheBound) {
  const LookupBoundCase& c = GetParam();
  testsupport::HangingLookup dns;
  TcpDialer dialer(c.tcpTimeout);
  std::string target = std::string(testsupport::HangingLookup::name) + ":443";
  TlsDialResult result = dialNode(dialer, target, "localhost", c.dialTimeout);
  EXPECT_EQ(result.Err, c.error);
  EXPECT_EQ(result.Stream, nullptr);
  EXPECT_TRUE(dns.waitUntilHanging(1, std::chrono::seconds(1)));  // the lookup is still out there, abandoned
}

// Each case shortens one bound to 300 ms and leaves the other at dialTimeout.
INSTANTIATE_TEST_SUITE_P(
    Bounds, LookupBound,
    ::testing::Values(LookupBoundCase{"WholeDial", std::chrono::milliseconds(dialTimeout), std::chrono::milliseconds(300),
                                      "tls: DialWithDialer timed out"},
                      LookupBoundCase{"TcpDialer", std::chrono::milliseconds(300), std::chrono::milliseconds(dialTimeout),
                                      "dial tcp no-answer.test:443: i/o timeout"}),
    [](const ::testing::TestParamInfo<LookupBoundCase>& p) { return p.param.name; });

TEST(TlsDialTest, DialsGoOnWhileALookupHangs) {
  testsupport::HangingLookup dns;
  TlsNode node({cloud().node, cloud().ca.CertificatePem()});
  TcpDialer dialer;
  std::string stuckTarget = std::string(testsupport::HangingLookup::name) + ":" + std::to_string(node.port());
  auto stuck = boost::asio::co_spawn(
      boost::asio::make_strand(net::programLoops().next()),
      dialWithDialer(dialer, dialTimeout, "tcp", stuckTarget, fixtures::clientConfig(), "localhost", fixtures::clientCertificate()),
      boost::asio::use_future);
  ASSERT_TRUE(dns.waitUntilHanging(1, std::chrono::seconds(10)));

  for (std::string host : {"127.0.0.1", "localhost"}) {
    TlsDialResult result = dialNode(dialer, host + ":" + std::to_string(node.port()), "localhost");
    ASSERT_EQ(result.Err, common::NoError) << host;
    EXPECT_EQ(echo(*result.Stream, "ping"), "ping") << host;
  }
  EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  dns.release();
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stuck.get().Err, "dial tcp " + stuckTarget + ": Host not found (authoritative)");
}

// Through a scripted proxy: the requests it saw and the dial's outcome.
struct ProxyCase {
  const char* name;
  std::vector<std::string> responses;
  const char* username;
  const char* password;
  const char* error;  // nullptr: the dial succeeds; a trailing '*' matches any rest
  std::size_t requests = 0;  // 0: one per response, at most two
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyExchange : public ::testing::TestWithParam<ProxyCase> {};

// The body is the 7 characters of "log in!" plus CRLF, hence 9. Left unread, it would be taken for
// the start of the next response.
const std::string basicOffer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                               "Content-Length: 9\r\n\r\nlog in!\r\n";
const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

ProxyTunnelDialer throughProxy(std::uint16_t port, const std::string& user, const std::string& password,
                               const std::string& scheme = "http") {
  proxydetect::CurlProxy proxy;
  proxy.scheme = scheme;
  proxy.hostPort = address(port);
  proxy.user = user;
  proxy.password = password;
  proxy.withCredentials = !user.empty() || !password.empty();
  return ProxyTunnelDialer(proxy);
}

TEST_P(ProxyExchange, ConnectWithBasicAuthorization) {
  const ProxyCase& c = GetParam();
  TlsNode node({cloud().node, cloud().ca.CertificatePem()});
  fixtures::FakeProxy proxy(c.responses, node.port());
  ProxyTunnelDialer dialer = throughProxy(proxy.port(), c.username, c.password);
  TlsDialResult result = dialNode(dialer, address(node.port()), "127.0.0.1");

  if (c.error == nullptr) {
    ASSERT_EQ(result.Err, common::NoError);
    EXPECT_EQ(echo(*result.Stream, "through the proxy"), "through the proxy");
  } else {
    ASSERT_TRUE(result.Err.has_value());
    std::string expected = c.error;
    if (expected.ends_with('*')) EXPECT_EQ(result.Err->substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1));
    else EXPECT_EQ(*result.Err, expected);
  }
  // Credentials only in answer to the proxy's challenge; without them no
  // Proxy-Authorization at all: never an empty one.
  const std::string request = "CONNECT " + address(node.port()) + " HTTP/1.1\r\nHost: " + address(node.port()) + "\r\n";
  const std::string answered =
      "\r\nProxy-Authorization: Basic " + components::encodeBase64(std::string(c.username) + ":" + c.password) + "\r\n";
  auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  for (std::size_t k = 0; k < requests.size(); ++k) {
    const std::string head = requests[k] + "\r\n";
    EXPECT_TRUE(head.starts_with(request)) << head;
    EXPECT_EQ(head.find("Proxy-Authorization"), k == 0 ? std::string::npos : head.find(answered) + 2) << head;
  }
  size_t expectedRequests = c.requests != 0 ? c.requests : c.responses.size() > 1 ? 2 : 1;
  EXPECT_EQ(requests.size(), expectedRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ProxyExchange,
    ::testing::Values(
        ProxyCase{"Established", {established}, "user", "secret", nullptr},
        ProxyCase{"EstablishedWithoutCredentials", {established}, "", "", nullptr},
        ProxyCase{"BasicOfferThenEstablished", {basicOffer, established}, "user", "secret", nullptr},
        // What URL handling would change ("%41", "%00") and a URL's separators, byte for byte.
        ProxyCase{"CredentialsThatURLsWouldChange", {basicOffer, established}, "v%41ntrel@corp", "p%00:ss@w%rd%25", nullptr},
        // Nothing to answer the challenge with: the 407 stands.
        ProxyCase{"BasicOfferWithoutCredentials", {basicOffer, established}, "", "",
                  "http_tunnel: failed proxying 407: the outgoing proxy requires credentials (407 Proxy Authentication "
                  "Required): it offered Basic", 1},
        ProxyCase{"BasicOfferTwice", {basicOffer, basicOffer}, "user", "secret",
                  "http_tunnel: failed proxying 407: the outgoing proxy refused the credentials (407 Proxy Authentication "
                  "Required): it offered Basic"},
        ProxyCase{"UnknownSchemeOffered",
                  {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Bearer realm=\"x\"\r\nContent-Length: 0\r\n\r\n"},
                  "user", "secret",
                  "http_tunnel: failed proxying 407: the outgoing proxy refused the credentials (407 Proxy Authentication "
                  "Required): it offered Bearer, none of Negotiate, NTLM, Digest, Basic"},
        ProxyCase{"Forbidden", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, "user", "secret",
                  "http_tunnel: failed proxying 403: 403 Forbidden"},
        ProxyCase{"Garbage", {"this is no HTTP\r\n\r\n"}, "user", "secret", "http_tunnel: failed reading response: *"}),
    [](const ::testing::TestParamInfo<ProxyCase>& p) { return p.param.name; });

TEST(ProxyDialTest, UnreachableProxy) {
  std::uint16_t port = 0;
  ::close(testsupport::listenOnLoopback(port));
  ProxyTunnelDialer dialer = throughProxy(port, "user", "secret");
  const auto err = dialNode(dialer, "127.0.0.1:9", "127.0.0.1").Err;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("http_tunnel: failed dialing to proxy: Failed to connect to 127.0.0.1 port " + std::to_string(port)))
      << *err;
}

// A proxy that is not the one named, or that refuses the user: said in
// the tunnel's words, the dial failing.
TEST(ProxyDialTest, UntrustedHttpsProxyAndRefusedSocksUser) {
  TlsNode impostor({cloud().node, cloud().ca.CertificatePem()});  // its CA is no root of this machine
  testsupport::Microsocks socks("user", "secret");
  ASSERT_TRUE(socks.ready());
  struct Case {
    std::string scheme;
    std::uint16_t port;
    std::string error;
  };
  for (const Case& c : {Case{"https", impostor.port(), "http_tunnel: failed dialing to proxy: SSL certificate problem"},
                        Case{"socks5", static_cast<std::uint16_t>(socks.port()), "socks5: User was rejected by the SOCKS5 server"}}) {
    ProxyTunnelDialer dialer = throughProxy(c.port, "user", "wrong", c.scheme);
    const auto err = dialNode(dialer, "127.0.0.1:9", "127.0.0.1").Err;
    ASSERT_TRUE(err) << c.scheme;
    EXPECT_TRUE(err->starts_with(c.error)) << *err;
  }
}

}  // namespace
}  // namespace ghostunnel
