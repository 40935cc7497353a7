// Plain forwarding through the proxy, with curl or a raw connection as the
// device and a scripted target on loopback.

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <regex>
#include <thread>

#include "bridgeproxy/peers.h"
#include "bridgeproxy/proxy_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace peers;

std::string gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string okReply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// curl as the device: -i puts the head in front of the body.
RunResult curlThrough(const RunningProxy& proxy, const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "15", "-x", proxy.url()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return run(argv);
}

std::string targetURL(const ScriptedTarget& target, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(target.port()) + path;
}

TEST(BridgeproxyForward, NonProxyRequestGetsTheFixedReply) {
  RunningProxy proxy;
  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n"));
  auto head = device.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(head->find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head->find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  std::string text = "This is a proxy server. Does not respond to non-proxy requests.\n";
  EXPECT_EQ(device.readExactly(text.size()), text);
  EXPECT_NE(proxy.log().find("[001] INFO: Got request /index.html example.test GET /index.html"), std::string::npos);
  EXPECT_EQ(proxy.log().find("Sending request"), std::string::npos);
}

TEST(BridgeproxyForward, ProxyFieldsAreRemovedAndOthersKept) {
  ScriptedTarget target([](const Received&, Socket& c) { c.send(okReply("ok")); });
  RunningProxy proxy;
  struct Case {
    std::string upgrade;     // the device's Upgrade field, "" for none
    std::string connection;  // the Connection field the target gets, "" for none
  };
  // The device's own Connection never passes; an Upgrade needs its option.
  for (const Case& c : {Case{"", ""}, Case{"demo/1", "upgrade"}}) {
    SCOPED_TRACE("Upgrade: " + c.upgrade);
    Socket device = Socket::connectTo(proxy.port());
    ASSERT_TRUE(device.send("GET " + targetURL(target, "/a?b=1#frag") +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: br\r\nProxy-Connection: keep-alive\r\n"
                            "Proxy-Authenticate: Basic\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
                            "Connection: Keep-Alive, TE\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n" +
                            (c.upgrade.empty() ? "" : "Upgrade: " + c.upgrade + "\r\n") +
                            "Trailer: X-Sum\r\nX-Device: phone\r\n\r\n"));
    ASSERT_TRUE(device.readHead());
    Received got = target.received().back();
    EXPECT_EQ(got.requestLine(), "GET /a?b=1 HTTP/1.1");
    for (const char* removed : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization"}) {
      EXPECT_FALSE(got.hasField(removed)) << removed;
    }
    EXPECT_EQ(got.hasField("Connection"), !c.connection.empty());
    EXPECT_EQ(got.field("Connection"), c.connection);
    EXPECT_EQ(got.field("Upgrade"), c.upgrade);
    EXPECT_EQ(got.field("Accept-Encoding"), "gzip");  // the proxy's own, not the device's
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Keep-Alive", "timeout=5"}, {"TE", "trailers"}, {"Trailer", "X-Sum"},
             {"X-Device", "phone"}, {"Host", "127.0.0.1:" + std::to_string(target.port())}}) {
      EXPECT_EQ(got.field(name), value) << name;
    }
  }
}

TEST(BridgeproxyForward, GzipIsAskedForAndDecodedUnlessHeadOrRange) {
  std::string text(200000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string packed = gzipped(text);
  ScriptedTarget target([&](const Received& r, Socket& c) {
    if (r.field("Accept-Encoding") == "gzip") {
      c.send(okReply(packed, "Content-Encoding: gzip\r\n"));
    } else {
      c.send(r.requestLine().rfind("HEAD", 0) == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" : okReply("plain"));
    }
  });
  RunningProxy proxy;

  auto decoded = curlThrough(proxy, targetURL(target, "/gz"));
  ASSERT_EQ(decoded.status, 0);
  auto split = decoded.out.find("\r\n\r\n");
  std::string head = decoded.out.substr(0, split);
  EXPECT_EQ(decoded.out.substr(split + 4), text);
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);

  struct Case {
    std::vector<std::string> curlArgs;
    std::string expectedBody;
  };
  for (const Case& c : {Case{{"-I"}, ""}, Case{{"-r", "0-4"}, "plain"}}) {
    auto result = curlThrough(proxy, targetURL(target, "/plain"), c.curlArgs);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(result.out.find("\r\n\r\n") + 4), c.expectedBody);
    EXPECT_FALSE(target.received().back().hasField("Accept-Encoding")) << c.curlArgs[0];
  }
}

TEST(BridgeproxyForward, StatusPassesWithTheStandardReasonAndIsNotFollowed) {
  struct Case {
    std::string targetStatus;
    std::string deviceStatus;
  };
  for (const Case& c : {Case{"302 Moved Over There", "HTTP/1.1 302 Found"}, Case{"200 Fine", "HTTP/1.1 200 OK"},
                        Case{"404 Nope", "HTTP/1.1 404 Not Found"}}) {
    ScriptedTarget target([&](const Received&, Socket& s) {
      s.send("HTTP/1.1 " + c.targetStatus + "\r\nLocation: /elsewhere\r\nContent-Length: 4\r\n\r\nbody");
    });
    RunningProxy proxy;
    auto result = curlThrough(proxy, targetURL(target, "/start"));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, result.out.find("\r\n")), c.deviceStatus);
    EXPECT_NE(result.out.find("\r\nLocation: /elsewhere\r\n"), std::string::npos);
    EXPECT_EQ(result.out.substr(result.out.size() - 4), "body");
    EXPECT_EQ(target.received().size(), 1u);  // the redirect was not followed
  }
}

TEST(BridgeproxyForward, StatusOutsideTheRangeIsABadResponse) {
  struct Case {
    std::string targetStatusLine;
    std::string deviceStatus;
    std::string deviceBody;
  };
  const std::string bad = "read response: bad status\n";
  for (const Case& c : {Case{"HTTP/1.1 099 Weird", "HTTP/1.1 502 Bad Gateway", bad},
                        Case{"HTTP/1.1 000 Zero", "HTTP/1.1 502 Bad Gateway", bad},
                        Case{"HTTP/1.1 600 Over", "HTTP/1.1 502 Bad Gateway", bad},
                        Case{"HTTP/1.1 999 Weird", "HTTP/1.1 502 Bad Gateway", bad},
                        Case{"HTTP/1.1 abc Garbled", "HTTP/1.1 502 Bad Gateway", bad},
                        Case{"HTTP/1.1 599 Edge", "HTTP/1.1 599 Network Connect Timeout Error", "ok"},
                        Case{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", "HTTP/1.1 200 OK", "ok"}}) {
    ScriptedTarget target([&](const Received&, Socket& s) {
      s.send(c.targetStatusLine + "\r\nContent-Length: 2\r\n\r\nok");
    });
    RunningProxy proxy;
    Socket device = Socket::connectTo(proxy.port());
    ASSERT_TRUE(device.send("GET " + targetURL(target, "/status") + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string reply = device.readToEnd();
    auto split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << c.targetStatusLine << " -> " << reply;
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.deviceStatus) << c.targetStatusLine;
    EXPECT_EQ(reply.substr(split + 4), c.deviceBody) << c.targetStatusLine;
  }
}

TEST(BridgeproxyForward, BodyWithoutAFindableEndIsRefusedAndTheConnectionClosed) {
  // The body of each request is a whole second request: a proxy that cannot
  // find the end of the first would send it on as a request of its own.
  struct Case {
    std::string version;
    std::string framing;  // fields giving the body's length
    std::string bodyStart;
    bool refused;
  };
  const Case cases[] = {
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\n", "", true},
      {"HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n", "", true},
      {"HTTP/1.1", "Transfer-Encoding: identity\r\n", "", true},
      {"HTTP/1.1", "Transfer-Encoding: x\r\n", "", true},
      {"HTTP/1.1", "Transfer-Encoding:\r\n", "", true},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: @\r\n", "", true},
      {"HTTP/1.0", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "0\r\n\r\n", true},
      // Chunked last: the end is found and the next request is served.
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.framing);
    ScriptedTarget target([](const Received& r, Socket& s) { s.send(okReply(r.requestLine().substr(0, 4))); });
    RunningProxy proxy;
    std::string second = "GET " + targetURL(target, "/second") + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    std::string framing = c.framing;
    if (auto at = framing.find('@'); at != std::string::npos) framing.replace(at, 1, std::to_string(second.size()));
    Socket device = Socket::connectTo(proxy.port());
    ASSERT_TRUE(device.send("POST " + targetURL(target, "/first") + " " + c.version + "\r\nHost: t\r\n" + framing +
                            "\r\n" + c.bodyStart + second));
    std::string reply = device.readToEnd();
    auto received = target.received();
    if (c.refused) {
      EXPECT_EQ(reply, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                       "400 Bad Request");
      EXPECT_TRUE(received.empty()) << received.front().requestLine();
      EXPECT_TRUE(device.closedByPeer(1s));
    } else {
      ASSERT_EQ(received.size(), 2u) << reply;
      EXPECT_EQ(received[0].requestLine(), "POST /first HTTP/1.1");
      EXPECT_EQ(received[1].requestLine(), "GET /second HTTP/1.1");
      EXPECT_NE(reply.find("POST"), std::string::npos) << reply;
      EXPECT_NE(reply.find("GET "), std::string::npos) << reply;
    }
  }
}

TEST(BridgeproxyForward, MultiValuedFieldsKeepTheirOrder) {
  ScriptedTarget target([](const Received&, Socket& c) {
    c.send("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Multi: one\r\nSet-Cookie: b=2\r\nX-Multi: two\r\n"
           "Set-Cookie: c=3\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  });
  RunningProxy proxy;
  auto result = curlThrough(proxy, targetURL(target));
  ASSERT_EQ(result.status, 0);
  std::regex cookies("Set-Cookie: a=1\r\n(.|\r|\n)*Set-Cookie: b=2\r\n(.|\r|\n)*Set-Cookie: c=3\r\n");
  EXPECT_TRUE(std::regex_search(result.out, cookies)) << result.out;
  EXPECT_LT(result.out.find("X-Multi: one"), result.out.find("X-Multi: two"));
  EXPECT_NE(result.out.find("Connection: keep-alive"), std::string::npos);  // hop-by-hop fields pass as sent
}

TEST(BridgeproxyForward, UnreachableTargetGives502WithTheErrorTextAsACONNECTDoes) {
  int closedPort = freePort();
  RunningProxy proxy;
  auto result = curlThrough(proxy, "http://127.0.0.1:" + std::to_string(closedPort) + "/");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out.substr(0, result.out.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
  EXPECT_NE(result.out.find("X-Content-Type-Options: nosniff"), std::string::npos);
  std::string body = result.out.substr(result.out.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: Connection refused\n");
  EXPECT_NE(proxy.log().find("INFO: error read response 127.0.0.1:" + std::to_string(closedPort) + " dial tcp"),
            std::string::npos);
  // The same refusal met by a tunnel: the same status.
  Socket tunnel = Socket::connectTo(proxy.port());
  ASSERT_TRUE(tunnel.send(connectHead(local(closedPort))));
  const std::string reply = tunnel.readToEnd();
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), result.out.substr(0, result.out.find("\r\n")));
}

TEST(BridgeproxyForward, RequestToTheProxyItselfGets502) {
  ScriptedTarget neighbour([](const Received&, Socket& c) { c.send(okReply("ok")); });
  RunningProxy proxy;
  const std::string port = std::to_string(proxy.port());
  // Named as written, and spelt numerically so that only where the
  // connection arrived tells (the resolver reads these as 127.0.0.1).
  const std::vector<std::string> urls{"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/a?b",
                                      "http://[::ffff:127.0.0.1]:" + port + "/", "https://localhost:" + port + "/",
                                      "http://2130706433:" + port + "/", "http://0x7f000001:" + port + "/",
                                      "http://0177.0.0.1:" + port + "/", "http://127.1:" + port + "/",
                                      "http://0:" + port + "/", "https://127.1:" + port + "/"};
  for (const std::string& url : urls) {
    // Kept open, as a connection that reached the proxy would have been
    // kept for the next request.
    Socket device = Socket::connectTo(proxy.port());
    ASSERT_TRUE(device.send("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = device.readHead();
    ASSERT_TRUE(head) << url;
    EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 502 Bad Gateway") << url << ": " << *head;
  }
  auto result = curlThrough(proxy, targetURL(neighbour));
  EXPECT_NE(result.out.find("HTTP/1.1 200 OK"), std::string::npos) << result.out;
  // No request came back in: each refused one was refused before a byte
  // went to the proxy itself.
  const std::string log = proxy.log();
  std::size_t received = 0;
  for (auto at = log.find("INFO: Got request"); at != std::string::npos; at = log.find("INFO: Got request", at + 1)) {
    ++received;
  }
  EXPECT_EQ(received, urls.size() + 1) << log;
}

TEST(BridgeproxyForward, SessionNumbersWrapAfter255) {
  RunningProxy proxy;
  Socket device = Socket::connectTo(proxy.port());
  for (int i = 1; i <= 257; ++i) {
    ASSERT_TRUE(device.send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto head = device.readHead();
    ASSERT_TRUE(head);
    device.readExactly(64);
  }
  std::string log = proxy.log();
  for (auto [number, tag] : std::vector<std::pair<int, std::string>>{{1, "001"}, {255, "255"}, {256, "000"}, {257, "001"}}) {
    EXPECT_NE(log.find("[" + tag + "] INFO: Got request /n" + std::to_string(number) + " "), std::string::npos) << number;
  }
}

TEST(BridgeproxyForward, BodiesStreamBothWaysUnchanged) {
  std::string upload(2 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (auto& c : upload) c = static_cast<char>(random());
  ScriptedTarget target([](const Received& r, Socket& c) {
    // Echo the body back in chunks.
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < r.body.size(); at += 100000) {
      std::string piece = r.body.substr(at, 100000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      reply += size + piece + "\r\n";
    }
    c.send(reply + "0\r\n\r\n");
  });
  RunningProxy proxy;
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "up", upload);
  for (auto framing : {"Content-Length: " + std::to_string(upload.size()), std::string("Transfer-Encoding: chunked")}) {
    auto result = run({"curl", "-s", "--max-time", "60", "-x", proxy.url(), "-H", framing, "--data-binary",
                       "@" + (dir / "up").string(), "-o", (dir / "down").string(), targetURL(target, "/echo")});
    ASSERT_EQ(result.status, 0) << framing;
    EXPECT_TRUE(testsupport::readFile(dir / "down") == upload) << framing;
    EXPECT_EQ(target.received().back().body.size(), upload.size());
  }
}

TEST(BridgeproxyForward, TargetConnectionsAreReused) {
  ScriptedTarget target([](const Received&, Socket& c) { c.send(okReply("again")); });
  // One event loop: kept-open connections belong to the loop that made them.
  RunningProxy proxy({.verbose = true, .logging = true, .threads = 1, .env = {}});
  for (int i = 0; i < 3; ++i) {
    auto result = curlThrough(proxy, targetURL(target));  // a new device connection each time
    ASSERT_EQ(result.status, 0);
  }
  EXPECT_EQ(target.connectionsAccepted(), 1);
}

TEST(BridgeproxyForward, RequestsSentBeforeTheFirstAnswerAreAnsweredInOrder) {
  // The first answer is slow: the next request waits on the connection
  // meanwhile, which must neither end the first exchange nor be lost.
  ScriptedTarget target([](const Received& r, Socket& s) {
    if (r.requestLine().starts_with("GET /slow")) std::this_thread::sleep_for(300ms);
    s.send(okReply(r.requestLine().substr(4, 5)));
  });
  RunningProxy proxy;
  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("GET " + targetURL(target, "/slow") + " HTTP/1.1\r\nHost: t\r\n\r\n" + "GET " +
                          targetURL(target, "/next") + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string reply = device.readToEnd();
  const std::size_t slow = reply.find("/slow");
  EXPECT_NE(slow, std::string::npos) << reply;
  EXPECT_NE(reply.find("/next", slow), std::string::npos) << reply;
}

TEST(BridgeproxyForward, ADeviceThatEndsItsSideAfterTheRequestStillGetsTheAnswer) {
  // Its end of stream is a half-close, not leaving: the exchange goes on,
  // the answer comes whole, and then the connection ends.
  ScriptedTarget target([](const Received& r, Socket& s) {
    std::this_thread::sleep_for(300ms);
    s.send(okReply(r.requestLine().substr(4, 5)));
  });
  RunningProxy proxy;
  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("GET " + targetURL(target, "/slow") + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  device.shutdownWrite();
  const std::string reply = device.readToEnd();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n/slow")) << reply;
}

TEST(BridgeproxyForward, BodyCutShortByTheTargetIsNotMadeWhole) {
  ScriptedTarget target([](const Received&, Socket& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    c.close();  // gone before the last chunk
  });
  RunningProxy proxy;
  auto result = curlThrough(proxy, targetURL(target));
  EXPECT_NE(result.status, 0);  // curl sees the transfer end early
  EXPECT_NE(result.out.find("hello"), std::string::npos);
  EXPECT_NE(proxy.log().find("INFO: Copied 5 bytes to client error="), std::string::npos);
  EXPECT_EQ(proxy.log().find("error=<nil>"), std::string::npos);
}

TEST(BridgeproxyForward, UpstreamFromTheEnvironment) {
  // A scripted upstream proxy: it answers on behalf of any target.
  ScriptedTarget upstream([](const Received&, Socket& c) { c.send(okReply("via upstream")); });
  ScriptedTarget local([](const Received&, Socket& c) { c.send(okReply("direct")); });
  std::string bare = "127.0.0.1:" + std::to_string(upstream.port());
  RunningProxy proxy({.env = {{"HTTP_PROXY", bare}}});

  auto viaUpstream = curlThrough(proxy, "http://printer.example.test/status");
  ASSERT_EQ(viaUpstream.status, 0);
  EXPECT_NE(viaUpstream.out.find("via upstream"), std::string::npos);
  ASSERT_EQ(upstream.received().size(), 1u);
  EXPECT_EQ(upstream.received()[0].requestLine(), "GET http://printer.example.test/status HTTP/1.1");
  // The absolute form goes on without a fragment (curl never sends one).
  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("GET http://printer.example.test/s?q=[1]#top HTTP/1.1\r\nHost: printer.example.test\r\n\r\n"));
  ASSERT_TRUE(device.readHead());
  ASSERT_EQ(upstream.received().size(), 2u);
  EXPECT_EQ(upstream.received()[1].requestLine(), "GET http://printer.example.test/s?q=[1] HTTP/1.1");

  auto direct = curlThrough(proxy, "http://localhost:" + std::to_string(local.port()) + "/");
  ASSERT_EQ(direct.status, 0);
  EXPECT_NE(direct.out.find("direct"), std::string::npos);
  EXPECT_EQ(upstream.received().size(), 2u);
}

TEST(BridgeproxyForward, UpstreamCredentialsAreSentToThePlainUpstream) {
  ScriptedTarget upstream([](const Received&, Socket& c) { c.send(okReply("ok")); });
  RunningProxy proxy({.env = {{"http_proxy", "http://user:secret@127.0.0.1:" + std::to_string(upstream.port())}}});
  ASSERT_EQ(curlThrough(proxy, "http://host.example.test/").status, 0);
  ASSERT_EQ(upstream.received().size(), 1u);
  EXPECT_EQ(upstream.received()[0].field("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

}  // namespace

namespace {

TEST(BridgeproxyServe, ListenAndServeReportsAnAddressItCannotUse) {
  peers::Listener taken;
  auto proxy = bridgeproxy::NewProxyHttpServer();
  struct Case {
    std::string address;
    std::string error;
  };
  for (const Case& c : {Case{"127.0.0.1:" + std::to_string(taken.port()), "Address already in use"},
                        Case{"localhost-by-name:8080", "not an IP address"}, Case{"127.0.0.1", "missing port"}}) {
    auto error = bridgeproxy::ListenAndServe(c.address, *proxy);  // returns at once: nothing to serve
    ASSERT_TRUE(error) << c.address;
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
  }
}

}  // namespace
