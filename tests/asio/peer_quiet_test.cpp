#include "asio/peer_quiet.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A kept connection to a peer on loopback, in blocking mode as Asio leaves
// its sockets: the check must answer without waiting all the same.
struct KeptConnection {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket kept{io};
  tcp::socket peer{io};

  KeptConnection() {
    kept.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  bool quiet() { return peerIsQuiet(kept.native_handle()); }
};

TEST(PeerQuiet, OnlyAPeerThatHasNeitherSentNorClosedIsQuiet) {
  struct Case {
    const char* name;
    void (*act)(tcp::socket& peer);
    bool quiet;
  };
  const Case cases[] = {
      {"idle", [](tcp::socket&) {}, true},
      {"sent a byte", [](tcp::socket& peer) { asio::write(peer, asio::buffer("x", 1)); }, false},
      {"closed", [](tcp::socket& peer) { peer.close(); }, false},
      {"ended its sending", [](tcp::socket& peer) { peer.shutdown(tcp::socket::shutdown_send); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptConnection connection;
    c.act(connection.peer);
    if (!c.quiet) connection.kept.wait(tcp::socket::wait_read);  // until it has arrived
    EXPECT_EQ(connection.quiet(), c.quiet);
    // Asking reads nothing: the answer stays the same.
    EXPECT_EQ(connection.quiet(), c.quiet);
  }
}

TEST(PeerQuiet, AskingLeavesTheWaitingByteToBeRead) {
  KeptConnection connection;
  asio::write(connection.peer, asio::buffer("x", 1));
  connection.kept.wait(tcp::socket::wait_read);
  EXPECT_FALSE(connection.quiet());
  EXPECT_EQ(connection.kept.available(), 1u);
}

}  // namespace
}  // namespace net
