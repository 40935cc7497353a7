#pragma once

// The endpoints the proxy listens on, and whether a request's target is one
// of them. A target that is the proxy itself makes every hop dial the proxy
// again: one write of many such CONNECT requests would chain connections
// until the process runs out of descriptors.

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "asio/host_port.h"

namespace bridgeproxy {

class OwnEndpoints {
 public:
  void add(const boost::asio::ip::tcp::endpoint& listening);
  // A name that leads back to this proxy at port by another way (such as a
  // tunnel that ends here); where the name leads is added with add().
  void addName(const std::string& host, unsigned short port);

  // Whether a target as a request names it is one of the endpoints: address
  // literals and loopback names only, so no lookup is made here.
  bool namedBy(const net::HostPort& target) const;

  // Whether a connection the proxy made arrived at one of the endpoints;
  // where a name led is what the dial's own lookup decided.
  bool reachedBy(const boost::asio::ip::tcp::socket& connection) const;

 private:
  bool contains(const boost::asio::ip::address& target, unsigned short port,
                const boost::asio::ip::address* connectionSource) const;

  mutable std::mutex lock_;
  std::vector<boost::asio::ip::tcp::endpoint> listening_;
  std::vector<std::pair<std::string, unsigned short>> names_;  // without a final dot
};

}  // namespace bridgeproxy
