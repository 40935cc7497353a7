#pragma once

// Streaming gzip decoding: compressed bytes in, plain bytes out, in pieces of
// any size, so no body is ever held whole.

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace bridgeproxy {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from input into output; input is advanced past what was used.
  // Call again while input remains or output came back full. Several gzip
  // members one after another decode as one body.
  common::Error decode(std::string_view& input, char* output, std::size_t capacity, std::size_t& produced);

  // Whether the input so far stopped inside a gzip member: a body that ends
  // there was cut short. An empty body is not.
  bool truncated() const { return started_ && !complete_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool complete_ = false;
  bool started_ = false;
};

}  // namespace bridgeproxy
