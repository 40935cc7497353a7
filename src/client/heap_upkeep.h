#pragma once

#include <chrono>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace client {

// Calls `release` every `interval` on the context's threads, for as long as
// the context runs. The client gives free heap memory back this way: steady
// traffic through many threads leaves free pages spread over the
// allocator's arenas, which it would otherwise keep for good.
void startHeapUpkeep(boost::asio::io_context& context, std::chrono::steady_clock::duration interval,
                     std::function<void()> release);

}  // namespace client
