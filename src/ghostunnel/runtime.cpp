#include "ghostunnel/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

#include "kelvologging/kelvologging.h"

namespace ghostunnel {

boost::asio::io_context& ioContext() {
  // Never destroyed: its threads run until the process ends.
  static boost::asio::io_context* context = [] {
    auto* ctx = new boost::asio::io_context();
    auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(ctx->get_executor());
    (void)guard;
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([ctx] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            kelvologging::GetLogger().Error("unexpected failure in the tunnel runtime:", e.what());
          }
        }
      }).detach();
    }
    return ctx;
  }();
  return *context;
}

}  // namespace ghostunnel
