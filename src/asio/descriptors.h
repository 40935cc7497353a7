#pragma once

// The process's open-descriptor limit, and what happens when it is reached.

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace net {

// Raises the soft limit on open descriptors to the hard limit, so that
// many devices at once do not run into a default of 1,024 that the system
// would let us exceed. Gives the limit then in force; 0 where the platform
// has no such limit (Windows: sockets are bounded by memory alone).
std::uint64_t raiseDescriptorLimit();

// The limit now in force; 0 where there is none.
std::uint64_t descriptorLimit();

// Whether the error says that the process (or the system) has run out of
// descriptors or socket buffers.
bool outOfDescriptors(const boost::system::error_code& error);

// When the error is one of those: counts it and, the first time in the
// process, logs it (once, not per connection: under load it repeats by the
// thousand). Gives whether it was.
bool noteIfOutOfDescriptors(const boost::system::error_code& error);

// How many times the process found itself out of descriptors.
std::uint64_t descriptorShortages();

}  // namespace net
