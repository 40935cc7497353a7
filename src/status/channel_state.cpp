/*
 * Holds the process's channel records and finds them by position or listen port. The table's lock
 * guards the list itself, while the counters inside a record are atomics updated without it.
 */
#include "status/channel_state.h"

namespace status {

std::string_view stateName(ChannelState state) {
  switch (state) {
    case ChannelState::Starting:
      return "starting";
    case ChannelState::Up:
      return "up";
    case ChannelState::Reconnecting:
      return "reconnecting";
    case ChannelState::Failed:
      return "failed";
  }
  return "unknown";
}

ChannelCounters& ChannelTable::Add(std::string nodeAddress, int remotePort, std::string listenPort) {
  std::lock_guard guard(lock_);
  // The index is the size before insertion, read under the lock. A deque leaves existing elements
  // in place when it grows at the end, so references handed out earlier stay valid.
  return channels_.emplace_back(static_cast<int>(channels_.size()), std::move(nodeAddress), remotePort,
                                std::move(listenPort));
}

ChannelCounters* ChannelTable::FindByListenPort(std::string_view listenPort) {
  std::lock_guard guard(lock_);
  for (auto& channel : channels_) {
    if (channel.ListenPort == listenPort) return &channel;
  }
  return nullptr;
}

void ChannelTable::ForEach(const std::function<void(const ChannelCounters&)>& visit) const {
  // Held during the visits, so visit must not call back into this table.
  std::lock_guard guard(lock_);
  for (const auto& channel : channels_) visit(channel);
}

ChannelTable& Channels() {
  // Never destroyed: tunnel threads may still count at exit.
  static ChannelTable* table = new ChannelTable();
  return *table;
}

}  // namespace status
