#include "proxydialer/http_connect.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>

namespace proxydialer {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Parser = http::response_parser<http::buffer_body>;

constexpr std::size_t kReadSize = 4096;

// A target that would end the request line or start a field of its own
// (a hostile node address) is not sent.
bool sendable(const std::string& target) {
  return !target.empty() &&
         std::none_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; });
}

// One step of parsing, as Beast's read_some takes it: the buffered bytes go
// to the parser, and more are read from the proxy when they are not enough.
asio::awaitable<error_code> parseSome(Stream& proxy, beast::flat_buffer& buffer, Parser& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await proxy.readSome(buffer.prepare(kReadSize));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code atEnd;
      parser.put_eof(atEnd);
      co_return atEnd;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> readHead(Stream& proxy, beast::flat_buffer& buffer, Parser& parser) {
  while (!parser.is_header_done()) {
    if (auto ec = co_await parseSome(proxy, buffer, parser)) co_return ec;
  }
  co_return error_code();
}

// Reads the body to its end or until limit bytes of it were read, keeping
// the first keep of them in kept.
asio::awaitable<error_code> readBody(Stream& proxy, beast::flat_buffer& buffer, Parser& parser, std::optional<std::size_t> limit,
                                     std::size_t keep, std::string& kept) {
  std::array<char, 16 * 1024> chunk;
  std::size_t total = 0;
  while (!parser.is_done() && (!limit || total < *limit)) {
    std::size_t room = limit ? std::min(chunk.size(), *limit - total) : chunk.size();
    parser.get().body().data = chunk.data();
    parser.get().body().size = room;
    error_code ec = co_await parseSome(proxy, buffer, parser);
    std::size_t filled = room - parser.get().body().size;
    total += filled;
    kept.append(chunk.data(), std::min(filled, keep - std::min(keep, kept.size())));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  co_return error_code();
}

void takeHead(const Parser::value_type& head, TunnelAnswer& answer) {
  answer.status = head.result_int();
  answer.reason = std::string(head.reason());
  answer.proxyAuthenticate.clear();
  auto [from, to] = head.equal_range(http::field::proxy_authenticate);
  for (auto field = from; field != to; ++field) answer.proxyAuthenticate.emplace_back(field->value());
  answer.challenges = parseChallenges(answer.proxyAuthenticate);
}

}  // namespace

std::string TunnelAnswer::statusText() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::string HttpConnect::request(const std::string& target, const std::string& authorization) const {
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  for (const auto& [name, value] : options_.fields) head += name + ": " + value + "\r\n";
  // Never an empty one: a scheme without credentials sends none.
  if (!authorization.empty()) head += "Proxy-Authorization: " + authorization + "\r\n";
  return head + "\r\n";
}

asio::awaitable<TunnelAnswer> HttpConnect::open(Stream& proxy, const std::string& target) {
  TunnelAnswer answer;
  auto fail = [&answer](TunnelAnswer::Step step, error_code ec) {
    answer.failedStep = step;
    answer.error = ec;
    return std::move(answer);
  };
  if (!sendable(target)) co_return fail(TunnelAnswer::Step::Write, http::error::bad_target);
  std::string authorization = options_.authenticator != nullptr ? options_.authenticator->initial() : std::string();
  beast::flat_buffer buffer;
  for (;;) {
    std::string head = request(target, authorization);
    if (auto ec = co_await proxy.write(asio::buffer(head))) co_return fail(TunnelAnswer::Step::Write, ec);
    Parser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    if (auto ec = co_await readHead(proxy, buffer, parser)) co_return fail(TunnelAnswer::Step::Read, ec);
    takeHead(parser.get(), answer);
    if (answer.status == 200) {
      auto rest = buffer.data();
      answer.early.assign(static_cast<const char*>(rest.data()), rest.size());
      co_return answer;
    }
    std::optional<std::string> next;
    if (answer.status == 407 && options_.authenticator != nullptr) next = options_.authenticator->answer(answer.challenges);
    if (!next) {
      if (auto ec = co_await readBody(proxy, buffer, parser, options_.refusalRead, options_.refusalKept, answer.body)) {
        co_return fail(TunnelAnswer::Step::Read, ec);
      }
      co_return answer;
    }
    if (!parser.keep_alive()) {
      // The proxy ends this connection: the next round is the caller's, on a new one.
      answer.againOnNewConnection = *next;
      co_return answer;
    }
    // The next round goes on this connection, after the rest of this answer.
    std::string ignored;
    if (auto ec = co_await readBody(proxy, buffer, parser, kChallengeBodyLimit, 0, ignored)) co_return fail(TunnelAnswer::Step::Read, ec);
    if (!parser.is_done()) co_return fail(TunnelAnswer::Step::Read, http::error::body_limit);
    authorization = *next;
    ++answer.authenticationRounds;
  }
}

}  // namespace proxydialer
