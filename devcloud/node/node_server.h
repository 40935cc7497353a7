#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devcloud {

// What a node server is made of. The PEM texts are those the dev cloud's
// credentials produce.
struct NodeOptions {
  // The node's certificate (chain, leaf first) and its private key, presented
  // to clients; it must name localhost and 127.0.0.1.
  std::string certificatePem;
  std::string privateKeyPem;
  // The CA that client certificates must chain to. A client without a
  // certificate, or with one from another CA, fails the handshake.
  std::string clientCaPem;
  // SSH straight over TCP, without TLS: for tests of the SSH layer alone.
  bool plainTcp = false;
  // The SSH host key (PEM or OpenSSH format); empty makes a fresh ed25519 key.
  std::string sshHostKeyPem;
  // Accepted logins: user name and OpenSSH public key line ("ssh-ed25519 AAAA... comment").
  std::vector<std::pair<std::string, std::string>> authorized;
};

// What a node has seen since it was made (restarts included), for tests.
struct NodeStats {
  int sessionsAuthenticated = 0;
  int forwardRequests = 0;     // tcpip-forward requests, granted or not
  int forwardsRefused = 0;
  int forwardsCancelled = 0;   // cancel-tcpip-forward requests
  int keepAlivesAnswered = 0;  // with success or, when told to, failure
  int keepAlivesHeld = 0;      // left unanswered, as told
  int deviceConnections = 0;   // connections accepted on forwarded ports
};

// A node server of the dev cloud on 127.0.0.1: TLS with a required, verified
// client certificate (unless plainTcp), and inside it SSH: public-key login,
// "tcpip-forward" on 127.0.0.1 and the requested port (one forward per
// session; 0 picks a free port), a "forwarded-tcpip"
// channel for every connection a device makes to that port, answers to
// keep-alives and "cancel-tcpip-forward".
//
// Thread-safe: every member may be called from any thread. Sessions run on
// threads of their own; TLS and its relay on one thread of the node.
class NodeServer {
 public:
  // Throws std::runtime_error when a certificate, key or public key line does not parse.
  explicit NodeServer(NodeOptions options);
  ~NodeServer();  // stops the node
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Listens on 127.0.0.1 and the port (0: one the system picks) and returns
  // the port. Starting again after Stop with the same port restarts the node
  // there. Throws std::system_error when the port cannot be bound.
  uint16_t Start(uint16_t port = 0);
  // Closes the listener and ends every connection and session; idempotent.
  void Stop();
  // The port of the last Start, 0 before any.
  uint16_t Port() const;

  // Adds an accepted login (user, OpenSSH public key line). Throws
  // std::runtime_error when the line does not parse.
  void Authorize(const std::string& user, const std::string& publicKeyLine);

  // Test switches.
  void SetRefuseForwards(bool refuse);    // refuse every tcpip-forward from now on
  void DropSessions();                    // cut the transport of every live session
  void EndSessions();                     // end every live session with an SSH disconnect message
  void FreezeSessions();                  // every live session hangs: no byte read or sent, connection kept
  void SetStallHandshake(bool stall);     // new connections get no handshake at all
  void SetFailKeepAlives(bool fail);      // answer keep-alives with failure (an answer all the same)
  void SetHoldKeepAlives(bool hold);      // leave keep-alives that arrive from now on unanswered for good

  // True while a session holds a forward on that port.
  bool IsForwarding(uint16_t port) const;
  NodeStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devcloud
