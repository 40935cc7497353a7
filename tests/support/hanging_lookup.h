#pragma once

// A stand-in for a name server that does not answer one name: while it
// lives, lookups of HangingLookup::name block until release() (or its end)
// and then fail with "host not found"; every other name goes to the
// system's getaddrinfo as usual. It replaces the one blocking call that the
// concurrent lookups run, so everything around it is the real code.

#include <boost/asio/error.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "asio/host_lookup.h"

namespace testsupport {

class HangingLookup {
 public:
  static constexpr const char* name = "no-answer.test";

  HangingLookup() : state_(std::make_shared<State>()) {
    previous_ = net::replaceLookupFunction([state = state_](const std::string& host, const std::string& port, net::LookupFlags flags) {
      if (host != name) return net::systemLookup(host, port, flags);
      std::unique_lock guard(state->lock);
      ++state->hanging;
      state->changed.notify_all();
      state->changed.wait(guard, [&] { return state->released; });
      --state->hanging;
      state->changed.notify_all();
      return net::LookupResult{boost::asio::error::host_not_found, {}};
    });
  }

  ~HangingLookup() {
    net::replaceLookupFunction(std::move(previous_));
    release();
    // The lookup threads leave at once; nothing of theirs outlives the test.
    std::unique_lock guard(state_->lock);
    state_->changed.wait_for(guard, std::chrono::seconds(10), [&] { return state_->hanging == 0; });
  }
  HangingLookup(const HangingLookup&) = delete;
  HangingLookup& operator=(const HangingLookup&) = delete;

  // True once `count` lookups of the name are hanging, within the timeout.
  bool waitUntilHanging(int count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, timeout, [&] { return state_->hanging >= count; });
  }

  // The hanging lookups (and any later one) fail now.
  void release() {
    std::lock_guard guard(state_->lock);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    int hanging = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
  net::LookupFunction previous_;
};

}  // namespace testsupport
