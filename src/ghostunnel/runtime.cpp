/*
 * Creates the shared io_context on the first call and runs it on detached background threads; the
 * static's initialization makes concurrent first callers wait for the same instance.
 */
#include "ghostunnel/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

#include "kelvologging/kelvologging.h"

namespace ghostunnel {

namespace {

struct Runtime {
  boost::asio::io_context context{1};
  // Without this, run() would return as soon as no work was pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{context.get_executor()};
};

}  // namespace

boost::asio::io_context& ioContext() {
  // Never destroyed: its threads run until the process ends.
  static Runtime* runtime = [] {
    auto* r = new Runtime();
    unsigned threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([r] {
        for (;;) {
          try {
            // An exception from a handler leaves run(), which may be called again without a
            // restart.
            r->context.run();
            return;
          } catch (const std::exception& e) {
            kelvologging::GetLogger().Error("unexpected failure in the tunnel runtime:", e.what());
          }
        }
      }).detach();
    }
    return r;
  }();
  return runtime->context;
}

}  // namespace ghostunnel
