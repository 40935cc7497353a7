#include "asio/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <vector>

namespace net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(Listener, PortZeroIsBoundOnceAndHeldUntilServed) {
  auto [listener, error] = Listener::BindLoopback(0);
  ASSERT_FALSE(error) << *error;
  const unsigned short port = listener.Port();
  ASSERT_NE(port, 0);
  // Held from the bind on: nobody else gets the port in between.
  auto [again, taken] = Listener::BindLoopback(port);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
  EXPECT_FALSE(again.IsOpen());

  // A connection made before any loop serves it waits in the backlog.
  asio::io_context io;
  tcp::socket early(io);
  early.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  tcp::acceptor acceptor = listener.TakeOn(io.get_executor());
  EXPECT_FALSE(listener.IsOpen());
  EXPECT_EQ(acceptor.local_endpoint().port(), port);
  tcp::socket accepted(io);
  acceptor.non_blocking(false);
  acceptor.accept(accepted);
  EXPECT_EQ(accepted.remote_endpoint(), early.local_endpoint());
}

TEST(Listener, BindErrorsNameTheAddress) {
  auto [held, heldError] = Listener::BindLoopback(0);
  ASSERT_FALSE(heldError);
  struct Case {
    tcp::endpoint endpoint;
    std::string error;
  };
  const Case cases[] = {
      {tcp::endpoint(asio::ip::address_v4::loopback(), held.Port()),
       "listen tcp 127.0.0.1:" + std::to_string(held.Port()) + ": bind: Address already in use"},
      // Not an address of this machine.
      {tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0), "listen tcp 192.0.2.1:0: bind: "},
  };
  for (const Case& c : cases) {
    auto [listener, error] = Listener::Bind(c.endpoint);
    ASSERT_TRUE(error) << c.error;
    EXPECT_TRUE(error->starts_with(c.error)) << *error;
  }
}

TEST(Listener, AcceptLoopHandsOverEachConnectionAndEndsWhenClosed) {
  auto [listener, error] = Listener::BindLoopback(0);
  ASSERT_FALSE(error);
  const tcp::endpoint where(asio::ip::address_v4::loopback(), listener.Port());
  asio::io_context io;
  asio::io_context other;  // the loop the connections go to
  tcp::acceptor acceptor = listener.TakeOn(io.get_executor());
  std::vector<tcp::socket> accepted;
  std::optional<error_code> ended;
  AcceptHandlers handlers;
  handlers.nextExecutor = [&] { return asio::any_io_executor(other.get_executor()); };
  handlers.accepted = [&](tcp::socket socket) {
    accepted.push_back(std::move(socket));
    if (accepted.size() == 3) acceptor.close();
  };
  asio::co_spawn(io, acceptConnections(acceptor, std::move(handlers)),
                 [&](std::exception_ptr, error_code ec) { ended = ec; });
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(io).connect(where);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->message();
  ASSERT_EQ(accepted.size(), 3u);
  for (auto& socket : accepted) EXPECT_TRUE(socket.get_executor() == asio::any_io_executor(other.get_executor()));
}

}  // namespace
}  // namespace net
