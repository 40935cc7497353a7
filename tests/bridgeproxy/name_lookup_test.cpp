// Name lookups of the proxy's dials: one name that the name server never
// answers holds up its own request only. The proxy runs one event loop, so
// the other requests could not pass a lookup that blocked it.

#include <gtest/gtest.h>

#include "bridgeproxy/peers.h"
#include "bridgeproxy/proxy_fixture.h"
#include "support/hanging_lookup.h"

namespace {

using namespace peers;
using testsupport::HangingLookup;


TEST(BridgeproxyNameLookup, RequestsGoOnWhileALookupHangs) {
  HangingLookup dns;
  Listener tunnelTarget;
  ScriptedTarget webTarget([](const Received&, Socket& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  RunningProxy proxy({.verbose = true, .logging = true, .threads = 1, .env = {}});

  Socket stuckTunnel = Socket::connectTo(proxy.port());
  ASSERT_TRUE(stuckTunnel.send(connectHead(std::string(HangingLookup::name) + ":443")));
  Socket stuckRequest = Socket::connectTo(proxy.port());
  ASSERT_TRUE(stuckRequest.send("GET http://" + std::string(HangingLookup::name) + "/ HTTP/1.1\r\nHost: " + HangingLookup::name + "\r\n\r\n"));
  ASSERT_TRUE(dns.waitUntilHanging(2, 10s));

  // A tunnel and a plain request to names that resolve.
  Socket tunnel = Socket::connectTo(proxy.port());
  ASSERT_TRUE(tunnel.send(connectHead("localhost:" + std::to_string(tunnelTarget.port()))));
  EXPECT_EQ(tunnel.readExactly(19), "HTTP/1.0 200 OK\r\n\r\n");
  Socket server = tunnelTarget.accept();
  ASSERT_TRUE(server.valid());
  ASSERT_TRUE(tunnel.send("ping"));
  EXPECT_EQ(server.readExactly(4), "ping");

  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("GET http://localhost:" + std::to_string(webTarget.port()) + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto head = device.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 200 OK");

  // The held-up ones fail as any name that does not resolve.
  dns.release();
  EXPECT_EQ(stuckTunnel.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  auto stuckHead = stuckRequest.readHead();
  ASSERT_TRUE(stuckHead);
  EXPECT_EQ(stuckHead->substr(0, stuckHead->find("\r\n")), "HTTP/1.1 502 Bad Gateway");
}

}  // namespace
