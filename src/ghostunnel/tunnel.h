#pragma once

// The TLS client tunnel: listens on one loopback port and carries every
// connection made to it, over a TLS connection of its own, to a node server.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "components/channel.h"
#include "components/tunnel.h"
#include "proxydetect/proxysettings.h"

namespace common {
class WaitGroup;
}  // namespace common
namespace net {
class Listener;
}  // namespace net

namespace ghostunnel {

struct GTunnel;
struct Proxy;

// Told once: (tunnel, true, none) when the listener is up and accepting, or
// (tunnel, false, error) when the tunnel could not start. It runs in the
// tunnel's own task and may block as long as it likes.
using TunnelCallback = std::function<void(GTunnel&, bool, common::Error)>;

// The tunnel request. The launcher fills the first seven fields; RunTunnel
// the rest.
struct GTunnel {
  std::string ListenPort;  // decimal; the tunnel listens on 127.0.0.1 there
  std::string TargetHost;  // the node server
  std::string TargetPort;
  components::Tunnel Tunnel;    // client keystore and root CA
  components::Channel Channel;  // carried for the callback
  std::shared_ptr<const proxydetect::ProxySettings> Settings;  // null: dial the node directly
  TunnelCallback Callback;

  std::optional<std::string> clientConnectProxy;  // Scheme "://" ProxyIp ":" ProxyPort
  std::string outgoingProxyUsername;
  std::string outgoingProxyPassword;
  // The socket already bound on ListenPort, when the caller bound it (so
  // that the port it reports is the one served); else RunTunnel binds
  // ListenPort itself.
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<common::WaitGroup> locker;  // holds the listening task while the tunnel serves
  std::shared_ptr<Proxy> proxy;       // the accepting side, once listening

  // Stops accepting (connections being piped go on) and lets RunTunnel
  // return. Nothing in the client calls it: tunnels serve for the life of
  // the process. For tests and embedders.
  void Stop();
};

// Runs the tunnel in the caller's thread: loads the client certificate,
// builds the dialer, listens, calls the callback and then serves until
// Stop. Sockets are served by the program's loop pool, never by the
// caller's thread, so the callback may block. Gives the error it failed
// with, after calling the callback with it.
common::Error RunTunnel(GTunnel& tunnel);

}  // namespace ghostunnel
