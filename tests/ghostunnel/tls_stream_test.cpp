/*
 * Checks a TLS stream against an echo node on loopback: bulk data written and read at the same
 * time must come back byte for byte under TLS 1.2 and 1.3, and a peer that vanishes without a TLS
 * close must show as a truncated stream. Each test dials a TlsNode, then hands a coroutine to
 * runOn, which runs it on the stream's executor while the test thread blocks on a future. The
 * coroutines borrow the stream and the data by reference, so both must outlive that call.
 */
#include "ghostunnel/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>

#include "dial_support.h"
#include "tls_node.h"

namespace ghostunnel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using fixtures::cloud;
using fixtures::dialNode;
using fixtures::TlsNode;

std::string address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Runs the coroutine on the stream's strand; gives up (closing the
// connection, so it ends) after the bound.
template <class T>
T runOn(TlsStream& stream, asio::awaitable<T> work) {
  auto done = asio::co_spawn(stream.next_layer().get_executor(), std::move(work), asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Closed from its own executor, since an asio socket must not be used from two threads at
    // once. Pending operations then fail and let the coroutine return.
    asio::post(stream.next_layer().get_executor(), [&stream] { stream.next_layer().close(); });
    // No bound here: the coroutine refers to the caller's locals, so it must have ended before
    // this returns.
    done.wait();
    ADD_FAILURE() << "the exchange did not end in time";
  }
  return done.get();
}

// Bytes that differ at every position of a long run, so a piece lost,
// doubled or reordered shows.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // Keeps the low eight bits after the shift: positions 0, 1 and 2 give 0, 187 and 119.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  return data;
}

asio::awaitable<error_code> writeInUnevenPieces(TlsStream& stream, const std::string& data) {
  std::size_t offset = 0;
  // Sizes run 1, 8, 57, 400, 2801, 19608, 137257, 160788 and so on, below and above the 16384
  // bytes one TLS record can carry. The + 1 keeps a piece from being empty.
  for (std::size_t piece = 1; offset < data.size(); piece = piece * 7 % 200003 + 1) {
    const std::size_t size = std::min(piece, data.size() - offset);
    if (error_code ec = co_await stream.Write(asio::buffer(data.data() + offset, size))) co_return ec;
    offset += size;
  }
  co_return error_code{};
}

// On an error this returns what has arrived so far, so callers notice it by the size. The last
// read may also bring more than asked, and the surplus is kept.
asio::awaitable<std::string> readExactly(TlsStream& stream, std::size_t size) {
  std::string back;
  std::string piece(100000, '\0');
  while (back.size() < size) {
    auto [ec, n] = co_await stream.ReadSome(asio::buffer(piece));
    if (ec) co_return back;
    back.append(piece, 0, n);
  }
  co_return back;
}

class TlsStreamBothWays : public ::testing::TestWithParam<bool> {};

// The echo node answers while we are still writing: reads and writes run at
// once on one strand, and records of both directions share the socket.
TEST_P(TlsStreamBothWays, WritesAndReadsAtOnceByteExact) {
  TlsNode node({cloud().node, cloud().ca.CertificatePem(), /*tls12Only=*/GetParam()});
  TcpDialer dialer;
  TlsDialResult result = dialNode(dialer, address(node.port()), "127.0.0.1");
  ASSERT_EQ(result.Err, common::NoError);
  TlsStream& stream = *result.Stream;
  const std::string data = pattern(24 * 1024 * 1024 + 17);

  auto exchange = [&]() -> asio::awaitable<std::string> {
    // && waits for both sides and cancels one only when the other throws. Errors are plain return
    // values here, so after a failed write the read still has to end by itself or through runOn's
    // close.
    auto [written, echoed] = co_await (writeInUnevenPieces(stream, data) && readExactly(stream, data.size()));
    if (written) co_return "write failed: " + written.message();
    co_return echoed;
  };
  const std::string echoed = runOn(stream, exchange());
  ASSERT_EQ(echoed.size(), data.size());
  // EXPECT_TRUE keeps a failure from printing both 24 MiB strings.
  EXPECT_TRUE(echoed == data) << "the echo differs from what was sent";
  EXPECT_EQ(node.hellos().at(0).protocol, GetParam() ? "TLSv1.2" : "TLSv1.3");
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsStreamBothWays, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& version) { return version.param ? "Tls12" : "Tls13"; });

TEST(TlsStreamEnd, PeerGoneWithoutCloseNotifyIsATruncatedStream) {
  auto node = std::make_unique<TlsNode>(TlsNode::Options{cloud().node, cloud().ca.CertificatePem()});
  TcpDialer dialer;
  TlsDialResult result = dialNode(dialer, address(node->port()), "127.0.0.1");
  ASSERT_EQ(result.Err, common::NoError);
  node.reset();  // shuts the connection down without a TLS close

  auto readOnce = [&]() -> asio::awaitable<error_code> {
    char byte = 0;
    auto [ec, n] = co_await result.Stream->ReadSome(asio::buffer(&byte, 1));
    co_return ec;
  };
  EXPECT_EQ(runOn(*result.Stream, readOnce()), asio::ssl::error::stream_truncated);
}

}  // namespace
}  // namespace ghostunnel
