#include "asio/descriptors.h"

namespace net {

// Windows sockets are kernel handles with no per-process count to raise.
std::uint64_t raiseDescriptorLimit() { return 0; }

std::uint64_t descriptorLimit() { return 0; }

}  // namespace net
