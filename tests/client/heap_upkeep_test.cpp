#include "client/heap_upkeep.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/heap.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// The upkeep keeps coming back, not just once, and runs on the context's
// own thread, while other threads allocate and free.
TEST(HeapUpkeep, ReleasesAgainAndAgainOnTheContextsThread) {
  boost::asio::io_context context;
  std::atomic<int> releases{0};
  std::atomic<bool> offThread{false};
  std::thread::id runner;
  startHeapUpkeep(context, 5ms, [&] {
    if (std::this_thread::get_id() != runner) offThread = true;
    common::releaseFreeHeap();
    ++releases;
  });
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) delete[] new char[300 * 1024];
  });
  std::thread run([&] {
    runner = std::this_thread::get_id();
    context.run();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (releases < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  context.stop();
  run.join();
  stop = true;
  churn.join();
  EXPECT_GE(releases.load(), 5);
  EXPECT_FALSE(offThread.load());
}

}  // namespace
}  // namespace client
