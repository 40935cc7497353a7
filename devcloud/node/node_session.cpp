#include "devcloud/node/node_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <sstream>
#include <thread>
#include <stdexcept>

#include <libssh/callbacks.h>

#include "ssh/channel_pump.h"
#include "ssh/socket_io.h"

namespace devcloud {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHandshakeSeconds = 30;
// How long a dropped session waits for the client to close its end.
constexpr auto kCutDrainLimit = std::chrono::seconds(2);

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Reads only the first two words, so a trailing comment is ignored and a line that begins with
// anything but a key type throws.
KeyPtr parsePublicKeyLine(const std::string& line) {
  std::istringstream words(line);
  std::string type, base64;
  words >> type >> base64;
  const enum ssh_keytypes_e keyType = ssh_key_type_from_name(type.c_str());
  ssh_key key = nullptr;
  if (keyType == SSH_KEYTYPE_UNKNOWN || base64.empty() ||
      ssh_pki_import_pubkey_base64(base64.c_str(), keyType, &key) != SSH_OK) {
    throw std::runtime_error("not an OpenSSH public key line: " + line.substr(0, 40));
  }
  return KeyPtr(key);
}

// Listens on 127.0.0.1 and the port (0: any); returns the socket or -1.
int listenLoopback(uint16_t port, uint16_t& boundPort) {
  // Non-blocking because serve accepts until accept4 fails; a blocking listener would stall the
  // whole session there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // getsockname overwrites the address with the real one: for a request of port 0 where the system
  // picks 40123, boundPort becomes 40123.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  boundPort = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// ---- NodeShared ----

NodeShared::NodeShared(const std::string& hostKeyPem) {
  ssh_key hostKey = nullptr;
  const int rc = hostKeyPem.empty()
                     ? ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &hostKey)
                     : ssh_pki_import_privkey_base64(hostKeyPem.c_str(), nullptr, nullptr, nullptr, &hostKey);
  if (rc != SSH_OK) throw std::runtime_error("the node's SSH host key does not parse");
  bind_ = ssh_bind_new();
  // Keeps libssh from reading the machine's SSH server configuration, so host settings cannot
  // change how the node behaves.
  bool processConfig = false;
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
  // The bind takes the key over.
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey) != SSH_OK) {
    // A throwing constructor gets no destructor call, so the key, not taken over on failure, and
    // the bind are both freed by hand.
    ssh_key_free(hostKey);
    ssh_bind_free(bind_);
    throw std::runtime_error("the node's SSH host key is not usable");
  }
}

NodeShared::~NodeShared() {
  for (auto& login : authorized_) ssh_key_free(login.second);
  ssh_bind_free(bind_);
}

// Takes over the fd in every case: on null it is already closed, on success it belongs to the
// session.
ssh_session NodeShared::Accept(int fd) {
  ssh_session session = ssh_new();
  if (session == nullptr) {
    ::close(fd);
    return nullptr;
  }
  // Sessions start on threads of their own but share one bind, so accepts on it are serialized.
  std::lock_guard guard(bindLock_);
  if (ssh_bind_accept_fd(bind_, session, fd) != SSH_OK) {
    ssh_free(session);
    ::close(fd);
    return nullptr;
  }
  return session;
}

// Parses before locking, so a bad line throws with the list unchanged. Entries are appended, so
// one user may have several keys; the destructor frees them.
void NodeShared::Authorize(const std::string& user, const std::string& publicKeyLine) {
  KeyPtr key = parsePublicKeyLine(publicKeyLine);
  std::lock_guard guard(lock_);
  authorized_.emplace_back(user, key.release());
}

bool NodeShared::IsAuthorized(const char* user, ssh_key key) {
  std::lock_guard guard(lock_);
  for (const auto& [name, authorizedKey] : authorized_) {
    if (user != nullptr && name == user && ssh_key_cmp(key, authorizedKey, SSH_KEY_CMP_PUBLIC) == 0) return true;
  }
  return false;
}

void NodeShared::AddForward(uint16_t port) {
  std::lock_guard guard(lock_);
  forwards_.insert(port);
}

// Erases at most one entry and ignores a port that is not recorded.
void NodeShared::RemoveForward(uint16_t port) {
  std::lock_guard guard(lock_);
  if (auto it = forwards_.find(port); it != forwards_.end()) forwards_.erase(it);
}

bool NodeShared::IsForwarding(uint16_t port) {
  std::lock_guard guard(lock_);
  return forwards_.contains(port);
}

// ---- NodeSession ----

namespace {

// A device connection whose forwarded-tcpip channel the client has not confirmed yet.
struct Opening {
  int fd;
  ssh_channel channel;
  std::string peerAddress;
  uint16_t peerPort;
};

}  // namespace

// Lives on Run's stack and is touched only by the session's thread, so its own fields need no
// lock; what lies behind shared does.
struct NodeSession::State {
  explicit State(NodeShared& s) : shared(s) {}
  NodeShared& shared;
  ssh_session session = nullptr;
  bool authenticated = false;
  int listener = -1;
  uint16_t forwardPort = 0;
  std::string forwardAddress;  // echoed exactly as the client asked: clients look the forward up by it
  std::list<Opening> openings;
  std::list<std::unique_ptr<reversessh::ChannelPump>> pumps;

  // Does nothing without a listener, so repeated calls are harmless. Connections already accepted
  // from the port live on in openings and pumps.
  void closeForward() {
    if (listener < 0) return;
    ::close(listener);
    listener = -1;
    shared.RemoveForward(forwardPort);
  }

  void closeAll() {
    pumps.clear();
    for (auto& opening : openings) {
      ::close(opening.fd);
      ssh_channel_free(opening.channel);
    }
    openings.clear();
    closeForward();
  }
};

namespace {

// Called once as a probe (no signature yet) and once with the verified signature.
int onPublicKey(ssh_session, const char* user, ssh_key_struct* key, char signatureState, void* userdata) {
  auto& state = *static_cast<NodeSession::State*>(userdata);
  if (!state.shared.IsAuthorized(user, key)) return SSH_AUTH_DENIED;
  // A probe with an accepted key also gets success, but only a verified signature may set the flag
  // that ends Run's login loop.
  if (signatureState == SSH_PUBLICKEY_STATE_VALID) {
    state.authenticated = true;
    ++state.shared.sessionsAuthenticated;
  }
  return SSH_AUTH_SUCCESS;
}

// The requested address does not influence the bind, which is always loopback. A second forward is
// refused while the first is open, as are ports outside 0 to 65535.
void onForward(NodeSession::State& state, ssh_message message) {
  ++state.shared.forwardRequests;
  const char* address = ssh_message_global_request_address(message);
  const int requestedPort = ssh_message_global_request_port(message);
  uint16_t bound = 0;
  const int listener = state.shared.refuseForwards || state.listener >= 0 || requestedPort < 0 || requestedPort > 65535
                           ? -1
                           : listenLoopback(static_cast<uint16_t>(requestedPort), bound);
  if (listener < 0) {
    ++state.shared.forwardsRefused;
    ssh_message_reply_default(message);
    return;
  }
  state.listener = listener;
  state.forwardPort = bound;
  state.forwardAddress = address != nullptr ? address : "";
  // Recorded before the reply, so a client that has seen the success already finds IsForwarding
  // true. The reply carries the bound port for clients that asked for 0.
  state.shared.AddForward(bound);
  ssh_message_global_request_reply_success(message, bound);
}

// libssh frees only the message itself after this callback, not the address
// string of a (cancel-)tcpip-forward request: release it once answered.
void freeRequestAddress(ssh_message message) {
  std::free(const_cast<char*>(ssh_message_global_request_address(message)));
}

// Once this callback is set libssh no longer answers keep-alives itself.
void onGlobalRequest(ssh_session, ssh_message message, void* userdata) {
  auto& state = *static_cast<NodeSession::State*>(userdata);
  switch (ssh_message_subtype(message)) {
    case SSH_GLOBAL_REQUEST_TCPIP_FORWARD:
      onForward(state, message);
      freeRequestAddress(message);
      break;
    case SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD:
      ++state.shared.forwardsCancelled;
      state.closeForward();
      ssh_message_global_request_reply_success(message, 0);
      freeRequestAddress(message);
      break;
    case SSH_GLOBAL_REQUEST_KEEPALIVE:
      // libssh frees the request when this returns: a held one is never answered.
      if (state.shared.holdKeepAlives) {
        ++state.shared.keepAlivesHeld;
        break;
      }
      ++state.shared.keepAlivesAnswered;
      if (state.shared.failKeepAlives) {
        ssh_message_reply_default(message);
      } else {
        ssh_message_global_request_reply_success(message, 0);
      }
      break;
    default:
      ssh_message_reply_default(message);
  }
}

bool sessionClosed(ssh_session session) {
  return (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

}  // namespace

NodeSession::NodeSession(NodeShared& shared, int fd)
    : shared_(shared), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NodeSession::~NodeSession() {
  if (wake_ >= 0) ::close(wake_);
}

void NodeSession::Drop() {
  dropped_ = true;
  {
    // Before the serving loop there is no forward to let go of: the cut
    // also ends a key exchange or login waiting for the peer.
    std::lock_guard guard(fdLock_);
    if (!serving_ && !fdClosed_) ::shutdown(fd_, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
}

void NodeSession::cut() {
  {
    std::lock_guard guard(fdLock_);
    if (fdClosed_) return;
    ::shutdown(fd_, SHUT_WR);
  }
  // Closing with bytes of the client's still unread would reset the
  // connection instead of ending it: what the client sends until it closes
  // its end (it does on the end of stream) is read and dropped, for a
  // bounded time.
  const auto deadline = Clock::now() + kCutDrainLimit;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    pollfd readable{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
}

void NodeSession::Run() {
  ssh_session session = shared_.Accept(fd_);
  if (session == nullptr) {
    std::lock_guard guard(fdLock_);
    fdClosed_ = true;
    finished_ = true;
    return;
  }
  State state(shared_);
  state.session = session;

  ssh_server_callbacks_struct serverCallbacks{};
  serverCallbacks.userdata = &state;
  serverCallbacks.auth_pubkey_function = onPublicKey;
  ssh_callbacks_init(&serverCallbacks);
  ssh_set_server_callbacks(session, &serverCallbacks);
  ssh_callbacks_struct callbacks{};
  callbacks.userdata = &state;
  callbacks.global_request_function = onGlobalRequest;
  ssh_callbacks_init(&callbacks);
  ssh_set_callbacks(session, &callbacks);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
  long timeout = kHandshakeSeconds;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);

  if (!dropped_ && ssh_handle_key_exchange(session) == SSH_OK) {
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session);
    const auto deadline = Clock::now() + std::chrono::seconds(kHandshakeSeconds);
    while (!state.authenticated && !dropped_ && !sessionClosed(session) && Clock::now() < deadline) {
      if (ssh_event_dopoll(event, 200) == SSH_ERROR) break;
    }
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    if (state.authenticated) {
      {
        std::lock_guard guard(fdLock_);
        serving_ = true;
      }
      serve(state);
    }
  }
  state.closeAll();
  // A dropped session ends without a disconnect message.
  if (dropped_) cut();
  {
    std::lock_guard guard(fdLock_);
    ssh_disconnect(session);
    ssh_free(session);  // closes the fd
    fdClosed_ = true;
  }
  finished_ = true;
}

void NodeSession::serve(State& state) {
  ssh_session session = state.session;
  ssh_set_blocking(session, 0);
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session);
  reversessh::SocketWait sockets;
  std::vector<reversessh::ChannelPump*> polled;  // the pumps whose sockets are in the wait, in order
  while (!dropped_ && !sessionClosed(session)) {
    if (frozen_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (ending_) {
      // libssh writes a packet at once only after a poll has found the
      // socket writable since its last write; until then it buffers it, and
      // the disconnect message that Run sends next would die there with the
      // socket. So the channels close first, then poll (a bounded while)
      // until nothing waits for that.
      state.closeAll();
      for (int round = 0; round < 10 && (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0; ++round) {
        ssh_event_dopoll(event, 100);
      }
      break;
    }
    sockets.clear();
    reversessh::SocketEventBits sessionEvents = reversessh::kSocketReadable;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) sessionEvents |= reversessh::kSocketWritable;
    sockets.add(ssh_get_fd(session), sessionEvents);
    const bool listenerPolled = state.listener >= 0;
    if (listenerPolled) sockets.add(state.listener, reversessh::kSocketReadable);
    const std::size_t firstPump = sockets.size();
    polled.clear();
    for (const auto& pump : state.pumps) {
      if (const reversessh::SocketEventBits events = pump->SocketEvents()) {
        sockets.add(pump->Socket(), events);
        polled.push_back(pump.get());
      }
    }
    sockets.add(wake_, reversessh::kSocketReadable);
    sockets.wait(std::chrono::milliseconds(state.openings.empty() ? 500 : 10));
    if (dropped_) break;
    for (std::size_t i = 0; i < polled.size(); ++i) polled[i]->SocketReady(sockets.ready(firstPump + i));

    // libssh handles everything it reads at once: with the socket quiet it has nothing to do.
    if (sockets.ready(0) != 0 && ssh_event_dopoll(event, 0) == SSH_ERROR && sessionClosed(session)) break;

    // A listener made by a forward request in this round is tried at once.
    const bool deviceWaiting = !listenerPolled || (sockets.ready(1) & reversessh::kSocketReadable) != 0;
    while (deviceWaiting && state.listener >= 0) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int device = ::accept4(state.listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (device < 0) break;
      const int on = 1;
      ::setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ++state.shared.deviceConnections;
      char text[INET_ADDRSTRLEN] = "127.0.0.1";
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      state.openings.push_back({device, ssh_channel_new(session), text, ntohs(peer.sin_port)});
    }

    for (auto it = state.openings.begin(); it != state.openings.end();) {
      const int rc = it->channel == nullptr
                         ? SSH_ERROR
                         : ssh_channel_open_reverse_forward(it->channel, state.forwardAddress.c_str(),
                                                            state.forwardPort, it->peerAddress.c_str(),
                                                            it->peerPort);
      if (rc == SSH_AGAIN) {
        ++it;
        continue;
      }
      if (rc == SSH_OK) {
        state.pumps.push_back(std::make_unique<reversessh::ChannelPump>(it->fd, it->channel, nullptr,
                                                                        reversessh::ChannelPump::Closes::OnceBothEnded));
      } else {
        ::close(it->fd);
        if (it->channel != nullptr) ssh_channel_free(it->channel);
      }
      it = state.openings.erase(it);
    }

    for (auto it = state.pumps.begin(); it != state.pumps.end();) {
      it = (*it)->Step() ? std::next(it) : state.pumps.erase(it);
    }
    ssh_blocking_flush(session, 0);
  }
  state.closeAll();
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
}

}  // namespace devcloud
