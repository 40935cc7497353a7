#include "ghostunnel/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <new>

namespace ghostunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 128 * 1024;
constexpr std::size_t kPlainPerWrite = 128 * 1024;
// The records of one write with their headers and tags.
constexpr std::size_t kWriteBufferSize = kPlainPerWrite + 4 * 1024;

SSL* newSsl(SSL_CTX* context, BIO*& incoming, BIO*& outgoing) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) throw std::bad_alloc();
  incoming = BIO_new(BIO_s_mem());
  outgoing = BIO_new(BIO_s_mem());
  if (incoming == nullptr || outgoing == nullptr) {
    BIO_free(incoming);
    BIO_free(outgoing);
    SSL_free(ssl);
    throw std::bad_alloc();
  }
  BIO_set_mem_eof_return(incoming, -1);  // empty means "wait for more", not the end
  SSL_set_bio(ssl, incoming, outgoing);
  // An idle connection gives its record buffers back.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return ssl;
}

}  // namespace

TlsStream::TlsStream(const asio::any_io_executor& executor, SSL_CTX* context)
    : TlsStream(asio::ip::tcp::socket(executor), context) {}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)),
      readBuffer_(std::make_unique_for_overwrite<char[]>(kReadSize)),
      writeBuffer_(std::make_unique_for_overwrite<char[]>(kWriteBufferSize)),
      writeDone_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
  ssl_ = newSsl(context, incoming_, outgoing_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// Taken right after the failing call: another coroutine on this thread may
// use OpenSSL's error queue at the next suspension.
error_code TlsStream::sslError(int result) {
  const int kind = SSL_get_error(ssl_, result);
  const unsigned long queued = ERR_get_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  failed_ = true;
  if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

asio::awaitable<error_code> TlsStream::fill() {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(readBuffer_.get(), kReadSize), asTuple);
  if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
  if (ec) co_return ec;
  BIO_write(incoming_, readBuffer_.get(), static_cast<int>(n));
  co_return error_code{};
}

asio::awaitable<error_code> TlsStream::flush() {
  while (writing_) co_await writeDone_.async_wait(asTuple);
  writing_ = true;
  error_code failure;
  // Records that the other direction adds meanwhile go out in this loop too.
  while (BIO_ctrl_pending(outgoing_) > 0) {
    const int n = BIO_read(outgoing_, writeBuffer_.get(), static_cast<int>(kWriteBufferSize));
    if (n <= 0) break;
    auto [ec, written] =
        co_await asio::async_write(socket_, asio::buffer(writeBuffer_.get(), static_cast<std::size_t>(n)), asTuple);
    if (ec) {
      failure = ec;
      break;
    }
  }
  writing_ = false;
  writeDone_.cancel();
  co_return failure;
}

asio::awaitable<error_code> TlsStream::Handshake(Role role) {
  if (role == Role::Client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    const bool wantsMore = result != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
    const error_code failure = result == 1 || wantsMore ? error_code{} : sslError(result);
    // Our next flight, or the alert that tells the peer why we stop.
    if (BIO_ctrl_pending(outgoing_) > 0) {
      if (error_code ec = co_await flush(); ec && !failure) co_return ec;
    }
    if (failure || result == 1) co_return failure;
    if (error_code ec = co_await fill()) co_return ec;
  }
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsStream::ReadSome(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
  const int wanted = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    if (ended_) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    ERR_clear_error();
    const int result = SSL_read(ssl_, buffer.data(), wanted);
    error_code failure;
    bool wantsMore = false;
    if (result <= 0) {
      wantsMore = SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
      if (!wantsMore) failure = sslError(result);
      if (failure == asio::error::eof) ended_ = true;
    }
    // Reading may call for an answer (a key update). A write under way
    // sends it with its own records.
    if (!writing_ && BIO_ctrl_pending(outgoing_) > 0) co_await flush();
    if (result > 0) {
      // SSL_read gives one record at a time: take what else was read already.
      std::size_t got = static_cast<std::size_t>(result);
      while (got < buffer.size() && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(incoming_) > 0)) {
        ERR_clear_error();
        const int more = SSL_read(ssl_, static_cast<char*>(buffer.data()) + got,
                                  static_cast<int>(std::min<std::size_t>(buffer.size() - got, INT_MAX)));
        if (more <= 0) break;  // an incomplete record, or an end or error that the next call reports
        got += static_cast<std::size_t>(more);
      }
      co_return std::pair{error_code{}, got};
    }
    if (!wantsMore) co_return std::pair{failure, std::size_t{0}};
    if (error_code ec = co_await fill()) co_return std::pair{ec, std::size_t{0}};
  }
}

void TlsStream::Close() {
  if (socket_.is_open() && !writing_ && !failed_ && SSL_is_init_finished(ssl_) == 1) {
    ERR_clear_error();
    if (SSL_shutdown(ssl_) >= 0) {
      error_code ec;
      socket_.non_blocking(true, ec);  // a peer that reads nothing gets no alert, and we don't wait for it
      while (!ec && BIO_ctrl_pending(outgoing_) > 0) {
        const int n = BIO_read(outgoing_, writeBuffer_.get(), static_cast<int>(kWriteBufferSize));
        if (n <= 0) break;
        const std::size_t written = socket_.write_some(asio::buffer(writeBuffer_.get(), static_cast<std::size_t>(n)), ec);
        if (written < static_cast<std::size_t>(n)) break;
      }
    }
    ERR_clear_error();
  }
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<error_code> TlsStream::Write(asio::const_buffer data) {
  while (data.size() > 0) {
    const int piece = static_cast<int>(std::min(data.size(), kPlainPerWrite));
    ERR_clear_error();
    const int result = SSL_write(ssl_, data.data(), piece);
    if (result <= 0) co_return sslError(result);
    data += static_cast<std::size_t>(result);
    if (error_code ec = co_await flush()) co_return ec;
  }
  co_return error_code{};
}

}  // namespace ghostunnel
