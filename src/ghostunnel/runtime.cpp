#include "ghostunnel/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "asio/event_loop.h"
#include "kelvologging/kelvologging.h"

namespace ghostunnel {

namespace {

// One event loop and the thread that runs it until the process ends.
struct Loop {
  Loop() {
    net::makeReactorNow(context);
    std::thread([this] {
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          kelvologging::GetLogger().Error("unexpected failure in the tunnel runtime:", e.what());
        }
      }
    }).detach();
  }
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{context.get_executor()};
};

// Never destroyed: their threads run until the process ends.
std::vector<Loop*>& connectionLoops() {
  static std::vector<Loop*>* loops = [] {
    auto* made = new std::vector<Loop*>();
    // A session has a connection per channel, rarely more than a few: loops
    // beyond eight would only hold threads and descriptors.
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < count; ++i) made->push_back(new Loop());
    return made;
  }();
  return *loops;
}

}  // namespace

boost::asio::io_context& ioContext() {
  static Loop* loop = new Loop();
  return loop->context;
}

boost::asio::io_context& connectionContext() {
  static std::atomic<unsigned> next{0};
  std::vector<Loop*>& loops = connectionLoops();
  return loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]->context;
}

}  // namespace ghostunnel
