// CONNECT tunnels through the proxy: direct, through tinyproxy and through
// an https upstream, and bad input on the client connection.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "bridgeproxy/peers.h"
#include "bridgeproxy/proxy_fixture.h"
#include "bridgeproxy/tls_peer.h"
#include "support/temp_dir.h"

namespace {

using namespace peers;

// tinyproxy on a free port with a configuration of its own.
class Tinyproxy {
 public:
  explicit Tinyproxy(bool basicAuth) : port_(freePort()) {
    std::string config = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n" +
                         "Allow 127.0.0.1\nLogLevel Error\n" + (basicAuth ? "BasicAuth user secret\n" : "");
    testsupport::writeFile(dir_ / "tinyproxy.conf", config);
    // With -d tinyproxy stays in the foreground, so the child started here is the server itself
    // and not a parent that exits after forking.
    child_ = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                                     (dir_ / "tinyproxy.out").string());
    // Waiting here means a test does not dial before tinyproxy listens. A failed start shows only
    // in ready(), which tests assert before they use the port.
    ready_ = waitForPort(port_);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  // Declared before child_, so it is destroyed after it: the directory with the configuration and
  // the output file outlasts the object that runs the process.
  testsupport::TempDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// Opens a tunnel through the proxy to target and checks the exact 200 line.
Socket openTunnel(const RunningProxy& proxy, const std::string& target) {
  Socket client = Socket::connectTo(proxy.port());
  // EXPECT rather than ASSERT, because an ASSERT returns void and cannot be used in a function
  // that returns a Socket. After a failure the caller still gets the socket, and its own checks
  // fail in turn.
  EXPECT_TRUE(client.send(connectHead(target)));
  EXPECT_EQ(client.readExactly(kEstablished.size()), kEstablished);
  return client;
}

TEST(BridgeproxyConnect, RefusedTargetGetsTheBare502ThenEndOfStream) {
  RunningProxy proxy;
  Socket client = Socket::connectTo(proxy.port());
  // freePort only names a port and leaves no listener on it, so the dial is refused at once.
  ASSERT_TRUE(client.send(connectHead(local(freePort()))));
  // Reading to the end checks two things: the reply has no byte beyond the expected ones, and the
  // proxy then closes the connection.
  EXPECT_EQ(client.readToEnd(), kBadGateway);
  EXPECT_NE(proxy.log().find("[001] INFO: Running 0 CONNECT handlers"), std::string::npos);
  EXPECT_EQ(proxy.log().find("refused"), std::string::npos);  // the dial failure is not logged
}

TEST(BridgeproxyConnect, UndialableTargetsGet502) {
  RunningProxy proxy;
  // A service name as port gets ":80" appended and no longer parses; the
  // others are no address at all.
  for (std::string target : {"127.0.0.1:http", "127.0.0.1:99999", "/just/a/path"}) {
    // A new connection for each target, as the proxy closes it after the 502.
    Socket client = Socket::connectTo(proxy.port());
    ASSERT_TRUE(client.send(connectHead(target)));
    EXPECT_EQ(client.readToEnd(), kBadGateway) << target;
  }
}

TEST(BridgeproxyConnect, TunnelRelaysBothWaysAfterTheHttp10Line) {
  Listener target;
  RunningProxy proxy;
  Socket client = Socket::connectTo(proxy.port());
  // Bytes sent right behind the head reach the target too.
  ASSERT_TRUE(client.send(connectHead(local(target.port())) + "early"));
  EXPECT_EQ(client.readExactly(kEstablished.size()), kEstablished);
  Socket server = target.accept();
  ASSERT_TRUE(server.valid());
  // These 5 bytes were sent before the tunnel was open, so the proxy must hand on what it read
  // past the head before it relays anything newer. Were they dropped, this read would get none of
  // them.
  EXPECT_EQ(server.readExactly(5), "early");
  ASSERT_TRUE(client.send("ping"));
  EXPECT_EQ(server.readExactly(4), "ping");
  ASSERT_TRUE(server.send("pong"));
  EXPECT_EQ(client.readExactly(4), "pong");
  EXPECT_NE(proxy.log().find("INFO: Accepting CONNECT to " + local(target.port())), std::string::npos);
}

TEST(BridgeproxyConnect, HalfCloseLetsTheAnswerFlowBack) {
  Listener target;
  RunningProxy proxy;
  Socket client = openTunnel(proxy, local(target.port()));
  Socket server = target.accept();
  ASSERT_TRUE(client.send("question"));
  // Ends only the sending direction; the client can still read. A relay that took this for the end
  // of the whole tunnel would lose the answer below.
  client.shutdownWrite();
  EXPECT_EQ(server.readExactly(8), "question");
  EXPECT_TRUE(server.closedByPeer());  // the client's end of sending reached the target
  // 3 * 1024 * 1024 is 3,145,728 bytes, too much for a single read, so the relay has to keep
  // copying long after the other direction has ended.
  std::string answer(3 * 1024 * 1024, 'a');
  ASSERT_TRUE(server.send(answer));
  server.close();
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
  EXPECT_TRUE(client.readToEnd() == answer);
}

TEST(BridgeproxyConnect, TargetResetEndsOnlyThatTunnel) {
  Listener target;
  RunningProxy proxy;
  Socket first = openTunnel(proxy, local(target.port()));
  // Accepted before the second tunnel is opened, so it is certain which server socket belongs to
  // which client.
  Socket firstServer = target.accept();
  Socket second = openTunnel(proxy, local(target.port()));
  Socket secondServer = target.accept();

  // Linger switched on with a time of 0 makes close send a reset instead of an orderly end of
  // stream, which the relay sees as a read error.
  linger reset{1, 0};
  ::setsockopt(firstServer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  firstServer.close();
  EXPECT_TRUE(first.closedByPeer());

  ASSERT_TRUE(second.send("still here"));
  EXPECT_EQ(secondServer.readExactly(10), "still here");
  EXPECT_NE(proxy.log().find("WARN: Error copying to client: Connection reset by peer"), std::string::npos);
}

TEST(BridgeproxyConnect, LoggingFollowsLoggerAndVerbose) {
  struct Case {
    bool logging;
    bool verbose;
    bool expectInfo;
    bool expectWarn;
  };
  // With logging off nothing appears, even when verbose is set. With logging on, warnings appear
  // either way and INFO lines only with verbose.
  for (const Case& c : {Case{false, true, false, false}, Case{true, false, false, true}, Case{true, true, true, true}}) {
    Listener target;
    RunningProxy proxy({.verbose = c.verbose, .logging = c.logging, .threads = 2, .env = {}});
    Socket client = openTunnel(proxy, local(target.port()));
    Socket server = target.accept();
    linger reset{1, 0};
    ::setsockopt(server.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    server.close();
    // Waits for the reset to have gone through the proxy before the log is read.
    EXPECT_TRUE(client.closedByPeer());
    std::string log = proxy.log();
    // Comparing the outcome of the search with the expected flag tests absence as well as
    // presence.
    EXPECT_EQ(log.find("INFO: Running") != std::string::npos, c.expectInfo);
    EXPECT_EQ(log.find("[001] WARN: Error copying to client") != std::string::npos, c.expectWarn);
  }
}

TEST(BridgeproxyConnect, MalformedRequestsCloseOnlyTheirConnection) {
  Listener target;
  RunningProxy proxy;
  // Opened before the bad requests and used after them, to show that none of them disturbs a
  // tunnel already running.
  Socket tunnel = openTunnel(proxy, local(target.port()));
  Socket server = target.accept();
  for (std::string bad : std::vector<std::string>{"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
                          "GET http://[bad/ HTTP/1.1\r\nHost: x\r\n\r\n", "CONNECT a b HTTP/1.1\r\n\r\n", "CONNECT [::1 HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
                          "GET / HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n\r\n"}) {
    Socket client = Socket::connectTo(proxy.port());
    ASSERT_TRUE(client.send(bad));
    std::string reply = client.readToEnd();
    // rfind from position 0 is a prefix test. Either status is accepted for each input: 400 for
    // what does not parse, 431 for a head that grows too large, such as the one with a field of
    // 70,000 bytes.
    EXPECT_TRUE(reply.rfind("HTTP/1.1 400 Bad Request", 0) == 0 || reply.rfind("HTTP/1.1 431 ", 0) == 0)
        << bad.substr(0, 40) << " -> " << reply;
  }
  Socket halfway = Socket::connectTo(proxy.port());
  // Promises 100 bytes and sends 9, so the proxy is still waiting for the body when the connection
  // goes away.
  ASSERT_TRUE(halfway.send("POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part"));
  halfway.close();  // gone mid-body

  ASSERT_TRUE(tunnel.send("unaffected"));
  EXPECT_EQ(server.readExactly(10), "unaffected");
}

TEST(BridgeproxyConnect, ThroughTinyproxy) {
  Listener target;
  Tinyproxy open(false);
  Tinyproxy guarded(true);
  ASSERT_TRUE(open.ready() && guarded.ready());
  struct Case {
    std::string httpsProxy;
    bool opens;
  };
  for (const Case& c : {
           Case{"http://" + local(open.port()), true},
           Case{"http://" + local(guarded.port()), false},
           // Credentials in the value are not sent with CONNECT.
           Case{"http://user:secret@" + local(guarded.port()), false},
       }) {
    // The upstream comes from the environment given at construction, so each case needs a proxy of
    // its own; the target and both tinyproxies are shared.
    RunningProxy proxy({.env = {{"HTTPS_PROXY", c.httpsProxy}}});
    Socket client = Socket::connectTo(proxy.port());
    ASSERT_TRUE(client.send(connectHead(local(target.port()))));
    if (!c.opens) {
      // The client gets the proxy's own 502 and nothing of what tinyproxy answered.
      EXPECT_EQ(client.readToEnd(), kBadGateway) << c.httpsProxy;
      continue;
    }
    EXPECT_EQ(client.readExactly(kEstablished.size()), kEstablished) << c.httpsProxy;
    Socket server = target.accept();
    ASSERT_TRUE(client.send("through tinyproxy"));
    EXPECT_EQ(server.readExactly(17), "through tinyproxy");
  }
}

TEST(BridgeproxyConnect, TargetThatIsTheProxyItselfGets502) {
  // Each spelling of the proxy's own endpoint gets the failure reply, not a
  // tunnel back into the proxy, whether dialled directly or through an
  // upstream proxy; a neighbouring port on the same address still opens.
  Listener neighbour;
  Tinyproxy upstream(false);
  ASSERT_TRUE(upstream.ready());
  for (bool viaUpstream : {false, true}) {
    ProxyOptions options;
    // Through an upstream it is tinyproxy that would dial the target, so the proxy has to
    // recognise itself from the request before passing it on.
    if (viaUpstream) options.env = {{"HTTPS_PROXY", "http://" + local(upstream.port())}};
    RunningProxy proxy(options);
    const std::string port = std::to_string(proxy.port());
    // The four spellings are the plain address, a name that has to be looked up, the IPv4 address
    // mapped into IPv6, and the unspecified address, which Linux connects to the local host.
    for (const std::string& target :
         {"127.0.0.1:" + port, "localhost:" + port, "[::ffff:127.0.0.1]:" + port, "0.0.0.0:" + port}) {
      Socket client = Socket::connectTo(proxy.port());
      ASSERT_TRUE(client.send(connectHead(target)));
      EXPECT_EQ(client.readToEnd(), kBadGateway) << target << (viaUpstream ? " through the upstream" : "");
    }
    Socket tunnel = openTunnel(proxy, local(neighbour.port()));
    // Also takes the connection off the listener's queue, so the second round cannot mistake this
    // one for its own.
    EXPECT_TRUE(neighbour.accept().valid());
  }
}

TEST(BridgeproxyConnect, UpstreamAnswers) {
  trustedCertificateDir();
  struct Case {
    bool tls;
    std::string status;
    bool opens;
  };
  // Only the status code decides: 200 opens the tunnel whatever words follow it, while 403 and 407
  // do not.
  for (const Case& c : {Case{true, "HTTP/1.1 200 Connection established", true}, Case{true, "HTTP/1.1 200 Whatever", true},
                        Case{true, "HTTP/1.1 403 Forbidden", false}, Case{false, "HTTP/1.1 200 Tunnel Ready", true},
                        Case{false, "HTTP/1.1 407 Proxy Authentication Required", false}}) {
    SCOPED_TRACE(c.status);
    // Both are declared ahead of the proxy in the loop body, so the upstream is still there when
    // the proxy is destroyed. The script below refers to c, which lasts just as long.
    std::unique_ptr<TlsUpstream> tlsUpstream;
    std::unique_ptr<ScriptedTarget> plainUpstream;
    int port;
    if (c.tls) {
      tlsUpstream = std::make_unique<TlsUpstream>(c.status, c.opens ? "" : "denied");
      port = tlsUpstream->port();
    } else {
      plainUpstream = std::make_unique<ScriptedTarget>([&](const Received&, Socket& s) {
        if (!c.opens) {
          s.send(c.status + "\r\nContent-Length: 6\r\n\r\ndenied");
          return;
        }
        s.send(c.status + "\r\n\r\n");
        // After the blank line the connection is a raw tunnel: the upstream plays the target
        // itself and returns the 4 bytes sent further down.
        std::string echoed = s.readExactly(4);
        s.send(echoed);
      });
      port = plainUpstream->port();
    }
    // The lower-case variable is used here, the upper-case one in the other tests, so both
    // spellings are covered. The scheme decides whether the proxy speaks TLS to the upstream.
    RunningProxy proxy({.env = {{"https_proxy", (c.tls ? "https://" : "http://") + local(port)}}});
    Socket client = Socket::connectTo(proxy.port());
    // The .test domain is reserved and does not resolve in public DNS, so the tunnel can open only
    // if the proxy leaves the name to the upstream.
    ASSERT_TRUE(client.send(connectHead("device.example.test:443")));
    if (!c.opens) {
      // The upstream's status and its "denied" body are not passed on; the client sees the bare
      // 502.
      EXPECT_EQ(client.readToEnd(), kBadGateway);
      continue;
    }
    EXPECT_EQ(client.readExactly(kEstablished.size()), kEstablished);
    ASSERT_TRUE(client.send("echo"));
    EXPECT_EQ(client.readExactly(4), "echo");
    if (c.tls) {
      // The whole head is compared, so an extra field, a missing one or a changed order fails the
      // test.
      EXPECT_EQ(tlsUpstream->lastRequestHead(),
                "CONNECT device.example.test:443 HTTP/1.1\r\nHost: device.example.test:443\r\nUser-Agent: "
                "Vantrel-Connect/18.6.1\r\n\r\n");
    }
  }
}

TEST(BridgeproxyConnect, BareHostPortUpstreamValueIsNotUsedForConnect) {
  Listener target;
  Tinyproxy guarded(true);
  ASSERT_TRUE(guarded.ready());
  // The value has no scheme. Were it used, the guarded tinyproxy would refuse for lack of
  // credentials and the tunnel would not open.
  RunningProxy proxy({.env = {{"HTTPS_PROXY", local(guarded.port())}}});
  Socket client = openTunnel(proxy, local(target.port()));  // direct, so the guarded proxy is not in the way
  EXPECT_TRUE(target.accept().valid());
}

TEST(BridgeproxyForwardTls, HttpsTargetsAreVerified) {
  trustedCertificateDir();
  TlsUpstream server("HTTP/1.1 200 OK", "secure", false);
  RunningProxy proxy;
  struct Case {
    std::string host;
    std::string status;
  };
  // Both cases reach the same server and port and differ only in the host of the URL, so the 502
  // comes from checking the certificate against that host, not from a failed dial.
  for (const Case& c : {Case{"127.0.0.1", "HTTP/1.1 200 OK"}, Case{"localhost", "HTTP/1.1 502 Bad Gateway"}}) {
    // An absolute https target: the proxy speaks TLS to it itself.
    Socket device = Socket::connectTo(proxy.port());
    // Connection: close makes the proxy end the connection after its reply; without it readToEnd
    // would wait on a kept-open connection.
    ASSERT_TRUE(device.send("GET https://" + c.host + ":" + std::to_string(server.port()) +
                            "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string reply = device.readToEnd();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.host << ": " << reply;
    if (c.status.find("502") != std::string::npos) {
      // The reason is in the reply itself, which tells this 502 apart from one for a target that
      // cannot be reached.
      EXPECT_NE(reply.find("certificate verify failed"), std::string::npos);
    }
  }
}

}  // namespace
