#include "asio/descriptors.h"

#include <boost/asio/error.hpp>

#include <atomic>
#include <string>

#include "kelvologging/kelvologging.h"

namespace net {

namespace {
std::atomic<std::uint64_t> shortages{0};
}  // namespace

bool outOfDescriptors(const boost::system::error_code& error) {
  namespace errors = boost::asio::error;
  return error == errors::no_descriptors || error == errors::no_buffer_space || error == errors::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

bool noteIfOutOfDescriptors(const boost::system::error_code& error) {
  if (!outOfDescriptors(error)) return false;
  if (shortages.fetch_add(1, std::memory_order_relaxed) == 0) {
    const std::uint64_t limit = descriptorLimit();
    kelvologging::GetLogger().Error("Out of file descriptors (limit " + (limit ? std::to_string(limit) : std::string("none")) +
                                        "), refusing connections until others end:",
                                    error.message());
  }
  return true;
}

std::uint64_t descriptorShortages() { return shortages.load(std::memory_order_relaxed); }

}  // namespace net
