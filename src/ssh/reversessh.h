#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "components/channel.h"
#include "ssh/auth.h"
#include "ssh/endpoint.h"
#include "status/channel_state.h"

namespace net {
class FarEnd;
}

namespace kelvologging {
class Logger;
}

namespace reversessh {

class SSHtunnel;

// Told of every session that comes up (true, no error) and, once, that the
// tunnel stopped trying (false, the last error). Runs in the tunnel's thread.
using SshCallback = std::function<void(bool result, SSHtunnel& tunnel, common::Error err)>;

// A reverse tunnel: an SSH session to Server asks the far side to listen on
// Remote and delivers every connection made there to Local.
class SSHtunnel {
 public:
  Endpoint Local;               // where forwarded connections go (the bridging proxy)
  Endpoint Server;              // where the SSH client connects (the TLS tunnel's port)
  Endpoint Remote;              // what the node listens on
  components::Channel Channel;  // target address and listen port for messages and reports
  ClientConfig Config;
  // The channel's counters for the status endpoint; none: nothing counted.
  status::ChannelCounters* Counters = nullptr;
  // Set when Local is served in this process: takes an in-process stream
  // and serves it as if it had connected there, sparing a socket per
  // connection. false: it cannot now (the stream is closed); TCP is used
  // instead.
  using InProcess = std::function<bool(net::FarEnd stream)>;
  InProcess LocalInProcess;
  // For this long after a session that was up drops, attempts go on past
  // the retry budget, 200 ms apart at first and twice as far each time up
  // to 10 s; 0: the budget alone.
  std::chrono::milliseconds ReconnectWindow{0};

  // Runs in the caller's thread: connects, serves, and reconnects after a
  // failure; an unbroken run of failures makes 4 attempts 200 ms apart (or,
  // after a session dropped, as many as ReconnectWindow allows). Each
  // session that comes up calls the callback with true and resets the count.
  // Returns after calling it with false, or without calling it once
  // StopAllTunnels was called. The logger serves every tunnel.
  void Start(SshCallback cb, kelvologging::Logger& logger);

  bool established = false;  // a session came up once
  SshCallback callback;
  int retryCount = 0;  // failed attempts since the last session that came up
};

// Ends every tunnel of the process for good, as the client stops: each
// cancels its forward and closes its session within a few hundred
// milliseconds, none connects again, and Start returns without telling
// its callback. Waits at most `limit` for the forwards to be cancelled;
// false when some were not by then.
bool StopAllTunnels(std::chrono::milliseconds limit);

}  // namespace reversessh
