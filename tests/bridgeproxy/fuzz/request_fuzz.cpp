// Fuzz target for the proxy's request parsing path: the bytes a device sends
// are read as a request head by the HTTP parser the server uses, the target
// is read as the proxy reads it (absolute, origin or CONNECT authority form,
// port completion, host and port split), and the body is walked in small
// pieces, as a gzip body too.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "asio/host_port.h"
#include "bridgeproxy/gzip_decoder.h"
#include "bridgeproxy/request_target.h"
#include "support/fuzz_check.h"

namespace http = boost::beast::http;

namespace {

// A split address must be one the dialer can use: a host, and written back
// the same host and port again.
void checkSplit(const std::string& address) {
  net::HostPort target;
  if (net::parseHostPort(address, target)) return;
  FUZZ_CHECK(!target.Host.empty());
  net::HostPort again;
  FUZZ_CHECK(!net::parseHostPort(target.String(), again) && again == target);
}

// The target as the server reads it, then as CONNECT and plain forwarding
// route it.
void readTarget(const std::string& method, std::string_view target) {
  bridgeproxy::RequestURL url;
  if (bridgeproxy::parseRequestURL(method, target, url)) return;
  FUZZ_CHECK(url.String() == target);
  if (method == "CONNECT") {
    std::string address = url.Host;
    if (!bridgeproxy::hasPort(address)) address += ":80";
    checkSplit(address);
    return;
  }
  if (!url.Host.empty() && net::namesPort(url.Host)) checkSplit(url.Host);
  net::HostPort routed;
  if (bridgeproxy::targetHostPort(url, routed)) checkSplit(routed.String());
  std::string requestURI = url.RequestURI();
  FUZZ_CHECK(!requestURI.empty());
  // The outgoing request line can't be split into two.
  FUZZ_CHECK(requestURI.find_first_of("\r\n") == std::string::npos);
  // A fragment never leaves the proxy.
  FUZZ_CHECK(requestURI.find('#') == std::string::npos);
  FUZZ_CHECK(url.AbsoluteURI().find('#') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  boost::system::error_code ec;

  // The head may arrive in pieces: feed it in steps as a socket would.
  std::size_t step = size > 0 ? (data[0] % 32) + 1 : 1;
  if (size > 4096) step *= 64;  // long heads in larger reads, as the server's buffer takes them
  std::string pending;
  std::size_t at = 0;
  while (!parser.is_header_done() && at < input.size()) {
    pending.append(input.substr(at, step));
    at += step;
    std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    if (ec == http::error::need_more) {
      ec = {};
      pending.erase(0, used);
      continue;
    }
    if (ec) return 0;
    pending.erase(0, used);
  }
  if (!parser.is_header_done()) return 0;

  auto& head = parser.get();
  readTarget(std::string(head.method_string()), head.target());

  // The body, through small buffers, and once more as gzip.
  std::string rest = pending + std::string(input.substr(std::min(at, input.size())));
  bridgeproxy::GzipDecoder gzip;
  char body[64];
  char plain[128];
  std::size_t offset = 0;
  while (!parser.is_done() && offset <= rest.size()) {
    parser.get().body().data = body;
    parser.get().body().size = sizeof body;
    std::size_t used = parser.put(boost::asio::buffer(rest.data() + offset, rest.size() - offset), ec);
    offset += used;
    std::size_t got = sizeof body - parser.get().body().size;
    std::string_view piece(body, got);
    while (!piece.empty()) {
      std::size_t produced = 0;
      if (gzip.decode(piece, plain, sizeof plain, produced)) break;
      FUZZ_CHECK(produced <= sizeof plain);
      if (produced == 0 && !piece.empty()) break;
    }
    if (ec == http::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec || used == 0) break;
  }
  return 0;
}
