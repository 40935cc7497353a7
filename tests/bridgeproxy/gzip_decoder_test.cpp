#include "bridgeproxy/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace {

std::string gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds input in pieces of pieceSize into an output buffer of outSize.
std::pair<common::Error, std::string> decode(const std::string& input, std::size_t pieceSize, std::size_t outSize,
                                             bool& truncated) {
  bridgeproxy::GzipDecoder decoder;
  std::string out;
  std::vector<char> buffer(outSize);
  for (std::size_t at = 0; at < input.size(); at += pieceSize) {
    std::string_view piece(input.data() + at, std::min(pieceSize, input.size() - at));
    for (;;) {
      std::size_t produced = 0;
      if (auto error = decoder.decode(piece, buffer.data(), buffer.size(), produced)) return {error, out};
      out.append(buffer.data(), produced);
      if (piece.empty() && produced < buffer.size()) break;
    }
  }
  truncated = decoder.truncated();
  return {common::NoError, out};
}

TEST(BridgeproxyGzipDecoder, DecodesInAnyPieces) {
  std::string text(300000, '\0');
  std::mt19937 random(3);
  for (auto& c : text) c = static_cast<char>('a' + random() % 4);
  std::string packed = gzipped(text);
  struct Case {
    std::string input;
    std::string expected;
    bool truncated;
  };
  for (const Case& c : {Case{packed, text, false}, Case{packed + gzipped("second"), text + "second", false},
                        Case{packed.substr(0, packed.size() / 2), "", true}, Case{"", "", false}}) {
    for (auto [piece, out] : {std::pair<std::size_t, std::size_t>{1, 7}, {4096, 32768}, {1 << 20, 1 << 20}}) {
      bool truncated = false;
      auto [error, decoded] = decode(c.input, piece, out, truncated);
      EXPECT_FALSE(error);
      EXPECT_EQ(truncated, c.truncated);
      if (!c.truncated) {
        EXPECT_TRUE(decoded == c.expected);
      }
    }
  }
}

TEST(BridgeproxyGzipDecoder, RejectsWhatIsNotGzip) {
  bool truncated = false;
  EXPECT_TRUE(decode("plain text, not gzip", 64, 64, truncated).first);
  EXPECT_TRUE(decode(gzipped("x") + "trailing junk", 64, 64, truncated).first);
}

}  // namespace
