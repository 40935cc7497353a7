#pragma once

// The dial function of a tunnel: one TLS connection to the node per call.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "ghostunnel/certificate.h"
#include "ghostunnel/dialer.h"
#include "ghostunnel/tunnel.h"

namespace ghostunnel {

using DialFunction = std::function<boost::asio::awaitable<TlsDialResult>()>;

// Builds the configuration from the tunnel's root CA and picks the route:
// through the outgoing proxy (clientConnectProxy of any kind, with the proxy
// user name and password answering its challenge) or straight to address. Each call of
// the result presents the tunnel's cached certificate and verifies the
// node's certificate for host.
common::Error clientBackendDialer(const GTunnel& tunnel, std::shared_ptr<certificate> cert, const std::string& network,
                                  const std::string& address, const std::string& host, DialFunction& out);

}  // namespace ghostunnel
