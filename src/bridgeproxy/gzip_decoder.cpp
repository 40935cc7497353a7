/*
 * Runs zlib's inflate over the pieces a caller supplies, keeping the stream state between calls so
 * a member may be split anywhere. complete_ marks a finished member, and the reset for the next
 * one waits until more input arrives.
 */
#include "bridgeproxy/gzip_decoder.h"

#include <zlib.h>

namespace bridgeproxy {

struct GzipDecoder::State {
  z_stream stream{};
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: gzip framing only.
  inflateInit2(&state_->stream, 16 + MAX_WBITS);
}

GzipDecoder::~GzipDecoder() { inflateEnd(&state_->stream); }

common::Error GzipDecoder::decode(std::string_view& input, char* output, std::size_t capacity, std::size_t& produced) {
  z_stream& z = state_->stream;
  produced = 0;
  while (!input.empty() && produced < capacity) {
    if (complete_) {
      // The next member begins.
      inflateReset(&z);
      complete_ = false;
    }
    started_ = true;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(output + produced);
    z.avail_out = static_cast<uInt>(capacity - produced);
    int status = inflate(&z, Z_NO_FLUSH);
    // avail_in is what inflate left unused: of 100 bytes given with 30 left, 70 are dropped from
    // input.
    input.remove_prefix(input.size() - z.avail_in);
    produced = capacity - z.avail_out;
    if (status == Z_STREAM_END) {
      complete_ = true;
      // Input left over is decoded as a new member; with none left the loop ends and complete_
      // stays true.
      continue;
    }
    if (status == Z_BUF_ERROR) break;  // needs more input or more room
    if (status != Z_OK) return std::string("gzip: invalid data: ") + (z.msg != nullptr ? z.msg : "corrupt stream");
  }
  return common::NoError;
}

}  // namespace bridgeproxy
