#pragma once

// What one direction of an in-process stream holds, and the buffers its
// rings share; used under the stream's lock.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "asio/inprocess_stream.h"

namespace net::detail {

// Buffers let go of by rings read empty, for the next ring to take: a
// fresh one of this size costs malloc its slow path and page faults, per
// small request on a kept-open connection. A few are kept, for the process.
class SpareBuffers {
 public:
  static std::unique_ptr<char[]> take() {
    SpareBuffers& spares = instance();
    {
      std::lock_guard guard(spares.lock_);
      if (!spares.kept_.empty()) {
        auto buffer = std::move(spares.kept_.back());
        spares.kept_.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kInProcessBuffer);
  }
  static void give(std::unique_ptr<char[]> buffer) {
    if (!buffer) return;
    SpareBuffers& spares = instance();
    std::lock_guard guard(spares.lock_);
    if (spares.kept_.size() < kKept) spares.kept_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kKept = 16;
  static SpareBuffers& instance() {
    static SpareBuffers* spares = new SpareBuffers;  // never destroyed: streams may outlive statics
    return *spares;
  }
  std::mutex lock_;
  std::vector<std::unique_ptr<char[]>> kept_;
};

// The bytes one direction holds: a ring taken on first use and let go of
// once read empty, so an idle stream costs no buffer.
class Ring {
 public:
  std::size_t size() const { return size_; }
  std::size_t room() const { return kInProcessBuffer - size_; }

  std::size_t put(const char* data, std::size_t length) {
    length = std::min(length, room());
    if (length == 0) return 0;
    if (!data_) data_ = SpareBuffers::take();
    const std::size_t tail = (head_ + size_) % kInProcessBuffer;
    const std::size_t first = std::min(length, kInProcessBuffer - tail);
    std::memcpy(data_.get() + tail, data, first);
    std::memcpy(data_.get(), data + first, length - first);
    size_ += length;
    return length;
  }
  std::size_t take(char* buffer, std::size_t length) {
    length = std::min(length, size_);
    const std::size_t first = std::min(length, kInProcessBuffer - head_);
    std::memcpy(buffer, data_.get() + head_, first);
    std::memcpy(buffer + first, data_.get(), length - first);
    drop(length);
    return length;
  }
  // The first bytes, in place; only the reader moves or frees them.
  std::pair<const char*, std::size_t> first() const {
    return {data_.get() + head_, std::min(size_, kInProcessBuffer - head_)};
  }
  void drop(std::size_t length) {
    length = std::min(length, size_);
    head_ = (head_ + length) % kInProcessBuffer;
    size_ -= length;
    if (size_ == 0) clear();
  }
  void clear() {
    SpareBuffers::give(std::move(data_));
    head_ = size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace net::detail
