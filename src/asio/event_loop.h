#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace net {

// A loop makes its reactor (an epoll, an eventfd and a timerfd) for its
// first timer or socket. Made at once, every loop of a pool holds its
// descriptors from the start, rather than one loop more with each of the
// first connections on a machine with many cores.
inline void makeReactorNow(boost::asio::io_context& context) { boost::asio::steady_timer first(context); }

}  // namespace net
