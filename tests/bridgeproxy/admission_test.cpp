// The proxy's dial of a judged target: one lookup decides, and only its
// addresses that passed are dialled. A stand-in name server answers with
// loopback addresses only.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "asio/host_lookup.h"
#include "bridgeproxy/peers.h"
#include "bridgeproxy/proxy_fixture.h"

namespace {

using namespace peers;

// Answers "two-faced.test" with 127.0.0.2 then 127.0.0.1, and counts its
// lookups; every other name goes to the system.
class TwoFacedLookup {
 public:
  static constexpr const char* name = "two-faced.test";
  TwoFacedLookup() {
    // The lambda holds this, so the object has to stay alive, in place, until its destructor puts
    // the previous function back. In the test it is declared before the proxy and so destroyed
    // after it, and no lookup of the proxy's finds the hook gone.
    previous_ = net::replaceLookupFunction([this](const std::string& host, const std::string& port, net::LookupFlags flags) {
      if (host != name) return net::systemLookup(host, port, flags);
      ++lookups;
      const auto second = net::systemLookup("127.0.0.1", port, flags | net::LookupFlags::numeric_host);
      auto result = net::systemLookup("127.0.0.2", port, flags | net::LookupFlags::numeric_host);
      // Each lookup was given a literal address, so its first endpoint is all that is needed. The
      // refused address goes in first.
      std::vector<boost::asio::ip::tcp::endpoint> both{result.endpoints.begin()->endpoint(),
                                                       second.endpoints.begin()->endpoint()};
      result.endpoints = net::Endpoints::create(both.begin(), both.end(), host, port);
      return result;
    });
  }
  ~TwoFacedLookup() { net::replaceLookupFunction(std::move(previous_)); }
  // Atomic, since a lookup may run on a thread of the proxy while the test reads the count.
  std::atomic<int> lookups{0};

 private:
  net::LookupFunction previous_;
};

// A listener at 127.0.0.2 that only counts who came: the refused address
// is tried first by the lookup's order, so a dial of it would land here.
class Witness {
 public:
  // Non-blocking, so that accept in reached() returns -1 at once when nobody came instead of
  // hanging the test.
  explicit Witness(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.2", &where.sin_addr);
    // The result is kept in a member because a gtest ASSERT cannot be used in a constructor; the
    // test asserts it. Once listen succeeds the kernel completes connections by itself, so a dial
    // is queued here even though nobody is accepting yet.
    listening = ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Witness() { ::close(fd_); }
  // Takes one waiting connection off the queue, so the call uses up what it reports: after a
  // single dial a second call would return false.
  bool reached() const {
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  bool listening = false;

 private:
  int fd_;
};

TEST(BridgeproxyAdmission, OnlyTheAddressesThatPassedAreDialled) {
  TwoFacedLookup dns;
  ScriptedTarget web([](const Received&, Socket& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  // A failed assertion in here leaves only the lambda, not the test.
  RunningProxy proxy({}, [](bridgeproxy::ProxyHttpServer& server) { ASSERT_FALSE(server.access.read("", "127.0.0.2")); });
  const std::string target = std::string(TwoFacedLookup::name) + ":" + std::to_string(web.port());
  Witness refused(web.port());
  ASSERT_TRUE(refused.listening);

  Socket device = Socket::connectTo(proxy.port());
  ASSERT_TRUE(device.send("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  auto head = device.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(device.readExactly(2), "ok");
  // The addresses judged and the address dialled come from the same answer. With a second lookup
  // the name could give other addresses than those that passed.
  EXPECT_EQ(dns.lookups, 1);

  Socket tunnel = Socket::connectTo(proxy.port());
  ASSERT_TRUE(tunnel.send(connectHead(target)));
  EXPECT_EQ(tunnel.readExactly(19), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(dns.lookups, 2);
  // Asked last, so one check covers both the GET and the CONNECT.
  EXPECT_FALSE(refused.reached());
}

TEST(BridgeproxyAdmission, ARefusedTargetGets403AndTheConnectionGoesOn) {
  ScriptedTarget web([](const Received&, Socket& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  RunningProxy proxy({}, [](bridgeproxy::ProxyHttpServer& server) { ASSERT_FALSE(server.access.read("", "localhost")); });
  const std::string refused = "localhost:" + std::to_string(web.port());
  const std::string allowed = "127.0.0.1:" + std::to_string(web.port());
  const std::string body = "Forbidden: the Vantrel Connect client's access rules refuse " + refused + "\n";

  Socket device = Socket::connectTo(proxy.port());
  // Both forms go over the one connection, so each refusal has to leave it usable for the next
  // request. Reading the body to its exact size puts the next readHead at the start of the next
  // reply.
  for (const std::string& request : {"GET http://" + refused + "/ HTTP/1.1\r\nHost: " + refused + "\r\n\r\n",
                                    connectHead(refused)}) {
    ASSERT_TRUE(device.send(request));
    auto head = device.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(device.readExactly(body.size()), body);
  }
  ASSERT_TRUE(device.send("GET http://" + allowed + "/ HTTP/1.1\r\nHost: " + allowed + "\r\n\r\n"));
  auto head = device.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 200 OK");
  // Only the allowed request arrived; the two refused ones were answered without a dial to the
  // target.
  EXPECT_EQ(web.connectionsAccepted(), 1);
  EXPECT_NE(proxy.log().find("WARN: Refused CONNECT to " + refused + ": deny-hosts entry localhost"), std::string::npos)
      << proxy.log();
}

}  // namespace
