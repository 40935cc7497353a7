#include "asio/loop_pool.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

#include "asio/event_loop.h"
#include "kelvologging/kelvologging.h"

namespace net {

struct LoopPool::Loop {
  Loop() {
    makeReactorNow(context);
    thread = std::thread([this] {
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          // A handler's failure ends only what it was doing: the loop goes on
          // with the others' work.
          kelvologging::GetLogger().Error("unexpected failure on an event loop:", e.what());
        }
      }
    });
  }
  ~Loop() {
    context.stop();
    if (thread.joinable()) thread.join();
  }

  boost::asio::io_context context{1};  // one thread: no locking inside the loop
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{context.get_executor()};
  std::thread thread;
};

LoopPool::LoopPool(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) loops_.push_back(std::make_unique<Loop>());
}

LoopPool::~LoopPool() {
  // Every thread stops before any loop goes: a handler on one loop may
  // still touch another's objects.
  stop();
  loops_.clear();
}

void LoopPool::stop() {
  for (auto& loop : loops_) loop->context.stop();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

boost::asio::io_context& LoopPool::next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

LoopPool& programLoops() {
  // Never destroyed: its threads serve until the process ends.
  static LoopPool* pool = new LoopPool(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return *pool;
}

}  // namespace net
