#pragma once

// The two header steps of the forwarding path, and the replies the proxy
// makes itself.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include <string>

namespace bridgeproxy {

struct ProxyCtx;
struct Request;
class ResponseWriter;

// Drops the fields a device addresses to its proxy, and the raw target, so
// the outgoing request line is built from the URL. An Upgrade field goes on
// with "Connection: upgrade" beside it, the one option it needs.
void removeProxyHeaders(ProxyCtx& ctx, Request& r);

// Replaces dst with every value of every field of src, in order.
void copyHeaders(boost::beast::http::fields& dst, const boost::beast::http::fields& src);

// A status 500 with text/plain, nosniff and body.
boost::asio::awaitable<void> replyInternalError(ResponseWriter& w, const std::string& body);

// A status 502 with text/plain, nosniff and body.
boost::asio::awaitable<void> replyBadGateway(ResponseWriter& w, const std::string& body);

// The reply to requests that are not proxy requests.
boost::asio::awaitable<void> defaultNonproxyHandler(ResponseWriter& w, Request& r);

}  // namespace bridgeproxy
