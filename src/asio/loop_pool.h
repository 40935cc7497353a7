#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace net {

// Event loops, each run by a thread of its own, handed out in turn. A
// connection stays on the loop it was given for its whole life, so what
// belongs to it needs no lock, and the connections of the pool are carried
// by several cores. Each loop's reactor is made with it (see
// makeReactorNow), so the pool holds its descriptors from the start.
class LoopPool {
 public:
  explicit LoopPool(std::size_t count);
  // Stops the loops and waits for their threads; what was still pending on
  // them (connections included) is destroyed with them.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The loop for one more connection, listener or timer.
  boost::asio::io_context& next();
  // Stops every loop and waits for their threads; what was pending on them
  // stays, unrun, until the pool goes.
  void stop();
  std::size_t size() const { return loops_.size(); }

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// The program's pool: the TLS tunnels, the bridging proxy and their
// listeners and timers all take their loops from it. One loop per core, at
// most eight: a session has a connection per channel and a relaying
// thread per channel, rarely more than a few, so more loops would only hold
// threads and descriptors. Made, with all its loops, on first use, and kept
// until the process ends. Callers' own threads never run it, so a task may
// block freely while its connections are served.
LoopPool& programLoops();

}  // namespace net
