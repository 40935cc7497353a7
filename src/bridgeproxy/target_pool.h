#pragma once

// The forwarding client's kept-open target connections, one pool per event
// loop. A connection lives on the loop that made it for its whole life, so
// each loop keeps its own and no lock is shared between loops; the pool is
// an Asio service of the loop and goes (its connections closed) with it.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridgeproxy/any_stream.h"

namespace bridgeproxy {

namespace beast = boost::beast;

// An open connection to a target (or to the proxy that reaches it).
struct TargetConnection {
  AnyStream stream;
  beast::flat_buffer buffer;
  std::string key;  // what it reaches, and through which proxy
};

class TargetPool : public asio::execution_context::service {
 public:
  // Kept per target and in all, on each loop; an idle connection is closed
  // after idleTime, as forwarding clients commonly do (a target keeps a
  // thread or a descriptor for every connection we hold open).
  static constexpr std::size_t kPerTarget = 16;
  static constexpr std::size_t kTotal = 128;
  static constexpr std::chrono::seconds kIdleTime{90};

  using key_type = TargetPool;
  static asio::execution_context::id id;

  explicit TargetPool(asio::execution_context& loop) : service(loop) {}

  // The pool of the loop the executor runs on.
  static TargetPool& of(const asio::any_io_executor& executor);

  // A kept connection for key that the target has neither closed nor sent
  // anything on; none when there is no such.
  std::unique_ptr<TargetConnection> take(const std::string& target);
  // Keeps the connection for the next request to its target, watched: a
  // target that closes it (or sends anything) meanwhile is done with it,
  // and it leaves the pool at once instead of waiting half-closed there.
  // Beyond the caps it is closed instead.
  void put(std::unique_ptr<TargetConnection> connection, std::chrono::steady_clock::duration idleTime = kIdleTime);
  std::size_t size() const { return count_; }

 private:
  struct Kept {
    std::unique_ptr<TargetConnection> connection;
    std::uint64_t mark;  // which stay in the pool a watch belongs to
    std::unique_ptr<asio::steady_timer> expiry;
  };

  void shutdown() override;
  // Closes the kept connection with this mark, if it is still kept.
  void drop(const std::string& target, std::uint64_t mark);
  static void release(Kept& kept);

  std::unordered_map<std::string, std::vector<Kept>> kept_;
  std::size_t count_ = 0;
  std::uint64_t lastMark_ = 0;
};

}  // namespace bridgeproxy
