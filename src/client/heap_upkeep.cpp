/*
 * Repeats a callback on a timer that keeps itself alive: the pending wait holds the shared state,
 * and its handler starts the next wait.
 */
#include "client/heap_upkeep.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace client {

namespace {

struct Upkeep {
  Upkeep(boost::asio::io_context& context, std::chrono::steady_clock::duration every, std::function<void()> work)
      : timer(context), interval(every), release(std::move(work)) {}
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::duration interval;
  std::function<void()> release;
};

void schedule(std::shared_ptr<Upkeep> upkeep) {
  upkeep->timer.expires_after(upkeep->interval);
  upkeep->timer.async_wait([upkeep](const boost::system::error_code& ec) {
    if (ec) return;
    upkeep->release();
    // Armed only after the work is done, so runs never overlap, and each period is the interval
    // plus the time the work took.
    schedule(upkeep);
  });
}

}  // namespace

void startHeapUpkeep(boost::asio::io_context& context, std::chrono::steady_clock::duration interval,
                     std::function<void()> release) {
  schedule(std::make_shared<Upkeep>(context, interval, std::move(release)));
}

}  // namespace client
