#pragma once

// The tunnel launcher: one TLS client tunnel per channel, a reverse SSH
// tunnel through each once its listener is up, the internal bridging proxy,
// and the verdict of the launch wave as a flag file for the foreground.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "components/channel.h"
#include "components/sessionStatus.h"
#include "ghostunnel/tunnel.h"
#include "ssh/reversessh.h"

namespace client {

// Channels over all tunnels, counted while they are started.
inline std::atomic<int> _expectedTunnelCount{0};
// Channels whose TLS tunnel came up and whose SSH tunnel has not given up;
// never below 0.
inline std::atomic<int> _activeTunnelCount{0};
// The session's status report, guarded by _sessionStatusLock.
inline components::SessionStatus _sessionStatus;
inline std::mutex _sessionStatusLock;

// Binds a free loopback port for the internal proxy and holds it until the
// proxy serves on it; gives the port. Ends the process with status 2 when
// no port can be had.
int bindInternalProxyPort();

// Starts every channel and the internal proxy, waits for the launch wave and
// leaves the verdict: the success file after the full status report, or the
// error file and exit status -1 when no channel is up.
void launchTunnels();

// Told once per channel by its TLS tunnel; on success runs the channel's SSH
// tunnel in the calling task for as long as it lives.
void tunnelCallback(ghostunnel::GTunnel& params, bool result, common::Error err);

// Builds the reverse SSH tunnel of one channel (ListenPort: the local TLS
// tunnel port) and runs it; returns when it gives up.
void startSshTunnel(const components::Channel& channel, const std::string& sshKey);

// The reverse SSH tunnel of one channel, ready to start: forwards go to the
// bridge proxy when one is named, else to the internal proxy.
reversessh::SSHtunnel sshTunnelFor(const components::Channel& channel, const std::string& sshKey);

// Told of every SSH session that comes up and of the final giving up.
void sshCallback(bool result, reversessh::SSHtunnel& tunnel, common::Error err);

// A host and port that lead back into this session: a channel's loopback
// TLS listener, or the port the node forwards to this client.
struct SessionEndpoint {
  std::string host;
  int port = 0;
};

// Serves the internal bridging proxy on 127.0.0.1 and the port; a failure
// to serve ends the process. The session's endpoints are refused as
// targets like the proxy's own: each hop through one would come back here.
[[noreturn]] void startProxyServer(int listenPort, const std::vector<SessionEndpoint>& sessionEndpoints = {});

}  // namespace client
