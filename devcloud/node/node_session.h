#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "devcloud/node/node_server.h"

namespace devcloud {

// What every session of one node shares: the SSH bind with its host key, the
// accepted logins, the test switches and the statistics.
class NodeShared {
 public:
  explicit NodeShared(const std::string& hostKeyPem);
  ~NodeShared();
  NodeShared(const NodeShared&) = delete;
  NodeShared& operator=(const NodeShared&) = delete;

  // Hands a connected socket to a new server session; libssh wants this on
  // one thread at a time. Returns nullptr (and closes the fd) on failure.
  ssh_session Accept(int fd);

  void Authorize(const std::string& user, const std::string& publicKeyLine);
  bool IsAuthorized(const char* user, ssh_key key);

  void AddForward(uint16_t port);
  void RemoveForward(uint16_t port);
  bool IsForwarding(uint16_t port);

  std::atomic<bool> refuseForwards{false};
  std::atomic<bool> failKeepAlives{false};
  std::atomic<bool> holdKeepAlives{false};
  std::atomic<int> sessionsAuthenticated{0};
  std::atomic<int> forwardRequests{0};
  std::atomic<int> forwardsRefused{0};
  std::atomic<int> forwardsCancelled{0};
  std::atomic<int> keepAlivesAnswered{0};
  std::atomic<int> keepAlivesHeld{0};
  std::atomic<int> deviceConnections{0};

 private:
  std::mutex bindLock_;
  ssh_bind bind_ = nullptr;
  std::mutex lock_;
  std::vector<std::pair<std::string, ssh_key>> authorized_;
  std::multiset<uint16_t> forwards_;
};

// The server side of one SSH connection, run on a thread of its own: key
// exchange, public-key login, then a loop that serves the forward.
class NodeSession {
 public:
  NodeSession(NodeShared& shared, int fd);
  ~NodeSession();
  NodeSession(const NodeSession&) = delete;
  NodeSession& operator=(const NodeSession&) = delete;

  void Run();
  // Cuts the transport from any thread; Run then ends. A serving session
  // lets go of its forward and its channels first: a client that reconnects
  // on the cut finds its port free again.
  void Drop();
  // Ends the session from any thread the SSH way: a disconnect message,
  // then the connection closes.
  void End() { ending_ = true; }
  // Stops the session on the spot from any thread, as a hung node process:
  // it reads and sends nothing more, and its connection stays open until
  // Drop or the node's stop.
  void Freeze() { frozen_ = true; }
  bool Finished() const { return finished_.load(); }

  struct State;  // the session's libssh objects and forwards, used by its callbacks

 private:
  void serve(State& state);
  void cut();

  NodeShared& shared_;
  int fd_;
  int wake_;           // an eventfd: Drop wakes the serving loop through it
  std::mutex fdLock_;  // Drop against the fd's close at the end of Run, and against serving_
  bool fdClosed_ = false;
  bool serving_ = false;  // from here on the serving loop cuts the transport
  std::atomic<bool> dropped_{false};
  std::atomic<bool> ending_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace devcloud
