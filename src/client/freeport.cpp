/*
 * Binds a loopback socket to port 0, for which the system picks a free port, reads the number back
 * and closes the socket on return.
 */
#include "client/freeport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kelvologging/kelvologging.h"

namespace client {

int getFreePort() {
  namespace asio = boost::asio;
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  boost::system::error_code error;
  const asio::ip::tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(any.protocol(), error);
  if (!error) acceptor.bind(any, error);
  if (!error) acceptor.listen(1, error);
  if (!error) {
    const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(error);
    if (!error) return bound.port();
  }
  // Once a step fails the later ones are skipped, so error still holds the first failure.
  kelvologging::GetLogger().Error("Cannot find a free local port:", error.message());
  kelvologging::Logger::exitNow(2);
}

}  // namespace client
