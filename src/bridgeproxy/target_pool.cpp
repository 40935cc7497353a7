#include "bridgeproxy/target_pool.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

#include "asio/peer_quiet.h"

namespace bridgeproxy {

namespace {

// Room for a whole response head in one read: all an idle connection keeps.
constexpr std::size_t kHeadRead = 16 * 1024;

// Whether a kept-open connection is still fit for a request: the target has
// not closed it and has sent nothing since its last answer. Anything waiting
// (a TLS close_notify or alert, stray bytes) means the target is done with
// it or out of step with us.
bool stillOpen(TargetConnection& connection) {
  if (connection.stream.hasBufferedInput()) return false;
  return net::peerIsQuiet(connection.stream.socket().native_handle());
}

}  // namespace

asio::execution_context::id TargetPool::id;

TargetPool& TargetPool::of(const asio::any_io_executor& executor) {
  return asio::use_service<TargetPool>(asio::query(executor, asio::execution::context));
}

void TargetPool::release(Kept& kept) {
  kept.expiry.reset();  // its wait ends as aborted
  error_code ignored;
  kept.connection->stream.socket().cancel(ignored);  // and so does the watch
}

std::unique_ptr<TargetConnection> TargetPool::take(const std::string& target) {
  auto found = kept_.find(target);
  while (found != kept_.end() && !found->second.empty()) {
    Kept kept = std::move(found->second.back());
    found->second.pop_back();
    --count_;
    release(kept);
    if (stillOpen(*kept.connection)) return std::move(kept.connection);
  }
  return nullptr;
}

void TargetPool::put(std::unique_ptr<TargetConnection> connection, std::chrono::steady_clock::duration idleTime) {
  if (connection->buffer.capacity() > kHeadRead) {
    connection->buffer.shrink_to_fit();
    connection->buffer.reserve(kHeadRead);
  }
  auto& list = kept_[connection->key];
  if (list.size() >= kPerTarget || count_ >= kTotal) return;  // closed on the way out
  Kept kept{std::move(connection), ++lastMark_, nullptr};
  auto onEnd = [this, target = kept.connection->key, mark = kept.mark](error_code ec) {
    if (ec != asio::error::operation_aborted) drop(target, mark);
  };
  kept.connection->stream.socket().async_wait(tcp::socket::wait_read, onEnd);
  kept.expiry = std::make_unique<asio::steady_timer>(kept.connection->stream.socket().get_executor(), idleTime);
  kept.expiry->async_wait(onEnd);
  list.push_back(std::move(kept));
  ++count_;
}

void TargetPool::drop(const std::string& target, std::uint64_t mark) {
  auto found = kept_.find(target);
  if (found == kept_.end()) return;
  auto& list = found->second;
  auto kept = std::find_if(list.begin(), list.end(), [mark](const Kept& k) { return k.mark == mark; });
  if (kept == list.end()) return;
  Kept dropped = std::move(*kept);
  list.erase(kept);
  --count_;
  release(dropped);
}

void TargetPool::shutdown() {
  kept_.clear();
  count_ = 0;
}

}  // namespace bridgeproxy
