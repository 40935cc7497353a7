#include "client/launcher.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <tuple>
#include <thread>
#include <unordered_set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "asio/inprocess_stream.h"
#include "asio/listener.h"
#include "bridgeproxy/proxy_server.h"
#include "client/service_notice.h"
#include "client/settings.h"
#include "client/status_endpoint.h"
#include "common/utf8_path.h"
#include "kelvologging/kelvologging.h"
#include "kelvologging/logger.h"
#include "kelvologging/outside_text.h"
#include "serviceconnector/serviceconnector.h"
#include "status/channel_state.h"
#include "status/session_counters.h"

namespace client {

namespace {

// Text from the session service, as it may appear in a log line.
std::string shown(const std::string& text) { return kelvologging::escapeControls(text); }

// The SSH tunnels whose channel has already released its launch slot. A
// tunnel lives on its channel's stack for as long as the channel does.
std::mutex releasedLock;
std::unordered_set<const reversessh::SSHtunnel*> released;

// A later report for the same tunnel finds its address in the set and leaves the wait group alone;
// a second Done would use up another channel's slot.
void releaseSlotOnce(const reversessh::SSHtunnel& tunnel) {
  {
    std::lock_guard guard(releasedLock);
    if (!released.insert(&tunnel).second) return;
  }
  _tunnelsWaitGroup.Done();
}

// Serves connections in the internal proxy without a TCP connect, once it
// listens; it then serves until the process ends.
std::mutex internalProxyLock;
// Empty until the proxy listens.
bridgeproxy::Adopter internalProxy;

bool toInternalProxy(net::FarEnd stream) {
  bridgeproxy::Adopter adopter;
  {
    std::lock_guard guard(internalProxyLock);
    adopter = internalProxy;
  }
  if (!adopter) return false;
  adopter(std::move(stream));
  return true;
}

// The decimal text as a port; anything else is 0.
int portNumber(const std::string& text) {
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The number has to reach the end of the text: "443" gives 443, while "443x" and "" give 0.
  return error == std::errc() && end == text.data() + text.size() ? port : 0;
}

// One step that never goes below 0; the value it leaves, so that exactly one
// caller sees the count reach 0.
int lowerActiveCount() {
  int count = _activeTunnelCount.load();
  // A failed exchange reloads count, so the loop retries with the current value. Of two callers
  // that start at 2, one gets 1 and the other 0.
  while (count > 0 && !_activeTunnelCount.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? count - 1 : 0;
}

// Creates the flag file empty; an existing one is left as it is.
void createFlagFile(const std::string& path) {
  std::ofstream file(common::utf8Path(path), std::ios::app);
  if (!file) _log->Error("Can't create " + path);
}

// The wait group's enabled state doubles as the mark: launchTunnels switches it off once its wait
// is over.
bool launchWaveOver() { return !_tunnelsWaitGroup.IsEnabled(); }

// A listener on a free loopback port, kept: the port it reports is the one
// it serves. With no port to be had the process ends with status 2.
net::Listener freeLoopbackListener() {
  auto [listener, error] = net::Listener::BindLoopback(0);
  if (error) {
    kelvologging::GetLogger().Error("Cannot find a free local port:", error);
    kelvologging::Logger::exitNow(2);
  }
  return std::move(listener);
}

// The internal proxy's listener from start-up until the proxy serves on it.
net::Listener internalProxyListener;

}  // namespace

int bindInternalProxyPort() {
  internalProxyListener = freeLoopbackListener();
  return internalProxyListener.Port();
}

void launchTunnels() {
  auto& connector = serviceconnector::GetInstance();
  const auto clientTunnel = connector.GetClientTunnel();
  {
    std::lock_guard guard(_sessionStatusLock);
    _sessionStatus = components::SessionStatus{clientTunnel->TunnelId, std::vector<components::STunnel>{}};
  }
  _expectedTunnelCount = 0;
  std::vector<SessionEndpoint> sessionEndpoints;

  for (const auto& tunnel : clientTunnel->GetTunnels()) {
    for (components::Channel channel : tunnel.GetChannels()) {
      ++_expectedTunnelCount;
      _tunnelsWaitGroup.Add(1);

      const std::string& target = channel.TargetAddress;
      const auto colon = target.find(':');
      const std::string targetHost = target.substr(0, colon);
      std::string targetPort;
      if (colon != std::string::npos) {
        targetPort = target.substr(colon + 1);
        targetPort = targetPort.substr(0, targetPort.find(':'));
      }
      auto listener = std::make_shared<net::Listener>(freeLoopbackListener());
      channel.ListenPort = std::to_string(listener->Port());
      status::Channels().Add(target, portNumber(channel.RemoteTunnelPort), channel.ListenPort);
      _log->Debug("Starting up channel on " + channel.ListenPort + " [" + shown(targetHost + ":" + targetPort) + "]");

      ghostunnel::GTunnel params;
      sessionEndpoints.push_back({net::kLoopbackHost, portNumber(channel.ListenPort)});
      if (const int remotePort = portNumber(channel.RemoteTunnelPort); remotePort != 0 && !targetHost.empty()) {
        sessionEndpoints.push_back({targetHost, remotePort});
      }
      params.ListenPort = channel.ListenPort;
      params.TargetHost = targetHost;
      params.TargetPort = targetPort;
      params.Tunnel = tunnel;
      params.Channel = channel;
      params.Settings = connector.GetProxySettings();
      params.Callback = tunnelCallback;
      params.listener = std::move(listener);
      // A node address without a port cannot be dialled: the channel fails
      // to start like any tunnel that cannot start.
      if (targetPort.empty()) {
        tunnelCallback(params, false, common::Error("no port in node address \"" + target + "\""));
        continue;
      }
      std::thread([params = std::move(params)]() mutable { ghostunnel::RunTunnel(params); }).detach();
    }
  }

  if (!bridgeProxyIp.empty()) {
    _log->Debug("Bridging proxy used, not starting internal proxy");
  } else {
    _log->Debug("Bridging proxy ip not set, launching internal proxy on port " + std::to_string(_defaultProxyPort));
    std::thread([endpoints = std::move(sessionEndpoints)] { startProxyServer(_defaultProxyPort, endpoints); }).detach();
  }

  _tunnelsWaitGroup.Wait();
  _tunnelsWaitGroup.SetEnabled(false);

  if (_activeTunnelCount.load() == 0) {
    _log->Error("Failed to connect to at least one node");
    createFlagFile(_errorFile);
    kelvologging::Logger::exitNow(-1);
  }

  _log->Debug("Providing session status");
  components::SessionStatus report;
  {
    std::lock_guard guard(_sessionStatusLock);
    report = _sessionStatus;
  }
  connector.SessionStatus(report);
  createFlagFile(_successFile);
  status::LaunchWaveOver() = true;
  noticeReady(std::to_string(_activeTunnelCount.load()) + " of " + std::to_string(_expectedTunnelCount.load()) +
              " channels up");
  _log->Debug("Done launching tunnels! Total up: " + std::to_string(_activeTunnelCount.load()) + " / " +
              std::to_string(_expectedTunnelCount.load()));
}

void tunnelCallback(ghostunnel::GTunnel& params, bool result, common::Error err) {
  if (result) {
    _log->Debug("Tunnel started on " + params.Channel.ListenPort + ", Starting ssh session...");
    ++_activeTunnelCount;
    startSshTunnel(params.Channel, params.Tunnel.GetSshKey());
    return;
  }
  if (auto* counters = status::Channels().FindByListenPort(params.Channel.ListenPort)) {
    counters->SetState(status::ChannelState::Failed);
  }
  _log->Error("Can't start tunnel on " + params.ListenPort + " to " + shown(params.TargetHost + ":" + params.TargetPort), err);
  _tunnelsWaitGroup.Done();
}

reversessh::SSHtunnel sshTunnelFor(const components::Channel& channel, const std::string& sshKey) {
  reversessh::SSHtunnel tunnel;
  // Our own listeners are dialled by their number, never by a name; a proxy
  // the user named stays as given (a port alone: on this machine's localhost).
  if (!bridgeProxyIp.empty()) {
    tunnel.Local = {bridgeProxyIp, bridgeProxyPort.empty() ? _defaultProxyPort : portNumber(bridgeProxyPort)};
  } else if (!bridgeProxyPort.empty()) {
    tunnel.Local = {"localhost", portNumber(bridgeProxyPort)};
  } else {
    tunnel.Local = {net::kLoopbackHost, _defaultProxyPort};
  }
  tunnel.Server = {net::kLoopbackHost, portNumber(channel.ListenPort)};
  tunnel.Remote = {"localhost", portNumber(channel.RemoteTunnelPort)};
  tunnel.Channel = channel;
  tunnel.Counters = status::Channels().FindByListenPort(channel.ListenPort);
  // Only the internal proxy is reached in the process; a named one by TCP.
  if (bridgeProxyIp.empty() && bridgeProxyPort.empty()) tunnel.LocalInProcess = toInternalProxy;

  std::string user = serviceconnector::GetInstance().GetClientTunnel()->TunnelId;
  std::erase(user, '-');
  tunnel.Config.User = user;
  if (auto method = reversessh::PublicKeyFile(sshKey)) tunnel.Config.Auth.push_back(std::move(*method));
  // The node has already proved itself in the TLS handshake underneath.
  tunnel.Config.HostKey = reversessh::InsecureIgnoreHostKey();
  tunnel.Config.Timeout = std::chrono::seconds(30);
  tunnel.ReconnectWindow = _reconnectWindow;
  return tunnel;
}

void startSshTunnel(const components::Channel& channel, const std::string& sshKey) {
  reversessh::SSHtunnel tunnel = sshTunnelFor(channel, sshKey);
  _log->Debug("Going to ssh " + shown(tunnel.Config.User) + "@" + tunnel.Local.Host + ":" + channel.ListenPort +
              ", forwarding remote port " + shown(channel.RemoteTunnelPort) + " to " + tunnel.Local.Host + ":" +
              std::to_string(tunnel.Local.Port));
  tunnel.Start(sshCallback, *_log);
  std::lock_guard guard(releasedLock);
  released.erase(&tunnel);
}

void sshCallback(bool result, reversessh::SSHtunnel& tunnel, common::Error err) {
  const std::string& targetAddress = tunnel.Channel.TargetAddress;
  if (!result && tunnel.Counters != nullptr) tunnel.Counters->SetState(status::ChannelState::Failed);
  if (result) {
    _log->Debug("SSH Session established on " + tunnel.Channel.ListenPort);
  } else {
    const int left = lowerActiveCount();
    _log->Error("Can't start ssh on tunnel to port " + tunnel.Channel.ListenPort + " - " + shown(targetAddress), err);
    _log->Debug("Active tunnel count is now " + std::to_string(left) + " / " +
                std::to_string(_expectedTunnelCount.load()));
    if (left == 0 && launchWaveOver()) _log->Fatal("No more nodes left, terminating...");
  }
  _log->Debugf("Registering %s in session with connected=%t", targetAddress, result);
  {
    std::lock_guard guard(_sessionStatusLock);
    _sessionStatus.AddSTunnel({targetAddress, result});
  }
  serviceconnector::GetInstance().STunnelStatus(targetAddress, result);
  // Devices are served only once this returns and the session takes their
  // connections: a report the service is slow to answer must not show the
  // channel up meanwhile.
  if (result && tunnel.Counters != nullptr) tunnel.Counters->SetState(status::ChannelState::Up);
  releaseSlotOnce(tunnel);
}

void startProxyServer(int listenPort, const std::vector<SessionEndpoint>& sessionEndpoints) {
  auto proxy = bridgeproxy::NewProxyHttpServer();
  boost::asio::io_context lookups;
  boost::asio::ip::tcp::resolver resolver(lookups);
  for (const auto& [host, port] : sessionEndpoints) {
    if (port <= 0 || port > 0xffff) continue;
    proxy->ownEndpoints.addName(host, static_cast<unsigned short>(port));
    // Where the name leads, for targets that reach it by another spelling;
    // a name that does not resolve is still refused as written.
    boost::system::error_code lookupError;
    for (const auto& entry : resolver.resolve(host, std::to_string(port), lookupError)) {
      proxy->ownEndpoints.add(entry.endpoint());
    }
  }
  // Read whole at start-up already.
  (void)proxy->access.read(allowHosts, denyHosts);
  if (auto status = servedStatusEndpoint()) {
    boost::system::error_code lookupError;
    for (const auto& entry : resolver.resolve(status->Host, std::to_string(status->Port), lookupError)) {
      proxy->access.refuseListener(entry.endpoint());
    }
  }
  if (logProxy) {
    _log->Debug("Proxy logging enabled!");
    proxy->Verbose = true;
    proxy->Logger = _log;
  }
  // The port start-up bound is served as it is; another is bound now.
  net::Listener listener = std::move(internalProxyListener);
  common::Error err;
  if (!listener.IsOpen() || listener.Port() != listenPort) {
    std::tie(listener, err) = net::Listener::BindLoopback(static_cast<unsigned short>(listenPort));
  }
  if (!err) {
    err = bridgeproxy::ListenAndServe(std::move(listener), *proxy, [](bridgeproxy::Adopter adopter) {
      std::lock_guard guard(internalProxyLock);
      internalProxy = std::move(adopter);
    });
  }
  _log->Fatal(err ? *err : std::string("the internal proxy stopped serving"));
}

}  // namespace client
