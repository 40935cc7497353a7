#pragma once

// What each channel of the session is doing, kept where the data already
// flows: the launcher sets the state, the SSH tunnel counts reconnects and
// its channel pumps count bytes and device connections. Updates are relaxed
// atomics on a record of the channel's own, so the tunnels never wait for a
// reader; the status endpoint reads them whenever it is asked.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace status {

enum class ChannelState : int { Starting, Up, Reconnecting, Failed };

// "starting", "up", "reconnecting", "failed".
std::string_view stateName(ChannelState state);
inline constexpr ChannelState allChannelStates[] = {ChannelState::Starting, ChannelState::Up,
                                                    ChannelState::Reconnecting, ChannelState::Failed};

struct ChannelCounters {
  ChannelCounters(int index, std::string nodeAddress, int remotePort, std::string listenPort)
      : Index(index), NodeAddress(std::move(nodeAddress)), RemotePort(remotePort), ListenPort(std::move(listenPort)) {}

  // Written once when the channel is added.
  const int Index;                // in launch order, from 0
  const std::string NodeAddress;  // the node's target address, host:port
  const int RemotePort;           // the port the node forwards to this client
  const std::string ListenPort;   // the loopback port of the channel's TLS tunnel

  std::atomic<ChannelState> State{ChannelState::Starting};
  std::atomic<std::uint64_t> Reconnects{0};          // SSH session attempts after a failure
  std::atomic<std::int64_t> OpenConnections{0};      // device connections being relayed now
  std::atomic<std::uint64_t> Connections{0};         // device connections relayed so far
  std::atomic<std::uint64_t> BytesFromDevices{0};    // read from the node, bound for the user's network
  std::atomic<std::uint64_t> BytesToDevices{0};      // read from the user's network, bound for the node

  void SetState(ChannelState state) { State.store(state, std::memory_order_relaxed); }
  ChannelState GetState() const { return State.load(std::memory_order_relaxed); }
  static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

// Every channel of the session, in launch order. Records are never removed,
// so a pointer to one stays valid for the life of the process.
class ChannelTable {
 public:
  ChannelCounters& Add(std::string nodeAddress, int remotePort, std::string listenPort);
  // The channel whose TLS tunnel listens on that loopback port; none if no
  // channel does.
  ChannelCounters* FindByListenPort(std::string_view listenPort);
  // Visits every channel; the lock only keeps Add out meanwhile.
  void ForEach(const std::function<void(const ChannelCounters&)>& visit) const;

 private:
  mutable std::mutex lock_;
  std::deque<ChannelCounters> channels_;
};

// The process-wide table.
ChannelTable& Channels();

}  // namespace status
