#include "ssh/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_event

#include "asio/inprocess_stream.h"
#include "kelvologging/logger.h"
#include "kelvologging/outside_text.h"
#include "ssh/channel_pump.h"
#include "ssh/keep_alive.h"
#include "ssh/local_end.h"
#include "ssh/pump_schedule.h"
#include "ssh/reversessh.h"
#include "ssh/session_end.h"
#include "ssh/socket_io.h"
#include "ssh/stopping.h"
#include "ssh/tunnel_log.h"

namespace reversessh {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest sleep of the serving loop while local connects are under way:
// WSAPoll does not report one that failed.
constexpr auto kConnectPollWait = milliseconds(200);

// libssh's own ciphers, AES-GCM first: with the processor's AES
// instructions it costs a third of what chacha20-poly1305, libssh's first
// choice, costs per byte, and every byte a device moves passes it.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

struct SessionFree {
  void operator()(ssh_session session) const { ssh_free(session); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

std::string errorText(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? text : "EOF";
}

std::vector<SocketAddress> resolve(const Endpoint& endpoint, common::Error& err) {
  std::string error;
  std::vector<SocketAddress> addresses = lookUpAddresses(endpoint.Host, endpoint.Port, error);
  if (!error.empty()) err = "lookup " + endpoint.Host + ": " + error;
  return addresses;
}

// The address the node is asked to listen on: the host as this machine
// resolves it, IPv4 first ("localhost" gives 127.0.0.1).
std::string forwardAddress(const Endpoint& remote, common::Error& err) {
  std::vector<SocketAddress> addresses = resolve(remote, err);
  if (addresses.empty()) return {};
  auto chosen = std::find_if(addresses.begin(), addresses.end(), [](const SocketAddress& a) { return a.ipv4; });
  if (chosen == addresses.end()) chosen = addresses.begin();
  return numericHost(*chosen);
}

common::Error login(SSHtunnel& tunnel, ssh_session session) {
  const ClientConfig& config = tunnel.Config;
  if (!config.HostKey) return "ssh: no host key callback: refusing every host key";
  ssh_key hostKey = nullptr;
  if (ssh_get_server_publickey(session, &hostKey) != SSH_OK) return "ssh: handshake failed: " + errorText(session);
  unsigned char* hash = nullptr;
  size_t hashLength = 0;
  const int hashed = ssh_get_publickey_hash(hostKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength);
  ssh_key_free(hostKey);
  if (hashed != SSH_OK) return "ssh: handshake failed: cannot hash the host key";
  char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
  ssh_clean_pubkey_hash(&hash);
  const std::string text = fingerprint != nullptr ? fingerprint : "";
  ssh_string_free_char(fingerprint);
  if (common::Error refused = config.HostKey(text)) return "ssh: handshake failed: " + *refused;

  // Asking with "none" first completes the service request and the
  // server's extension announcement (RFC 8308), so an RSA key is offered
  // with the SHA-2 signature the server listed rather than SHA-1.
  if (ssh_userauth_none(session, nullptr) == SSH_AUTH_SUCCESS) return common::NoError;
  for (const AuthMethod& method : config.Auth) {
    if (ssh_userauth_publickey(session, nullptr, method.Key()) == SSH_AUTH_SUCCESS) return common::NoError;
    if (!sessionUp(session)) break;
  }
  return "ssh: unable to authenticate as " + config.User +
         (config.Auth.empty() ? ": no authentication method" : ": " + errorText(session));
}

// A forwarded connection whose TCP connect to the local endpoint is under way.
struct Connecting {
  ssh_channel channel;
  std::vector<SocketAddress> addresses;
  std::size_t next = 0;
  SocketHandle socket = kNoSocket;

  // Tries the next address; false when none is left.
  bool tryNext() {
    socket = kNoSocket;
    while (next < addresses.size()) {
      socket = startConnect(addresses[next++]);
      if (socket != kNoSocket) return true;
    }
    return false;
  }
  void abandon() {
    if (socket != kNoSocket) closeSocket(socket);
    socket = kNoSocket;
    closeAndFree(channel);
  }
};

// The loop's end of an in-process stream whose other end the function
// took, or none (it is not served yet: the stream is closed).
std::optional<LocalEnd> handedOver(const SSHtunnel::InProcess& take, const std::shared_ptr<net::StreamNews>& news) {
  if (!take || !news) return std::nullopt;
  auto [loopEnd, farEnd] = net::makeInProcessStream(news);
  if (!take(std::move(farEnd))) return std::nullopt;
  return LocalEnd(std::move(loopEnd));
}

// Starts delivering one forwarded channel to the local endpoint: at once
// when it is served in this process, else by TCP. The connect has no
// time-out of its own; a local endpoint that cannot be reached closes the
// channel, and nothing is logged.
void forward(SSHtunnel& tunnel, ssh_channel channel, const std::shared_ptr<net::StreamNews>& news,
             std::list<Connecting>& connecting, PumpSchedule& pumps, SocketWatch& watch) {
  if (auto local = handedOver(tunnel.LocalInProcess, news)) {
    pumps.Add(std::make_unique<ChannelPump>(std::move(*local), channel, tunnel.Counters));
    return;
  }
  if (tunnel.LocalInProcess && !news) {
    // No wake-up handle to be had (out of descriptors): a TCP connection
    // instead would only wait in the proxy's backlog for a descriptor,
    // the device left with nothing, so the channel is closed at once.
    closeAndFree(channel);
    return;
  }
  common::Error ignored;
  Connecting attempt{channel, resolve(tunnel.Local, ignored)};
  if (!attempt.tryNext()) {
    attempt.abandon();
    return;
  }
  watch.set(attempt.socket, kSocketWritable, nullptr);
  connecting.push_back(std::move(attempt));
}

// Reads the session's socket through an event of its own: unlike the
// other libssh calls of the loop it leaves no text of its own in the
// session's error, so an end found here keeps libssh's account of it.
// It reads until the socket is quiet (a few rounds at most): an end of
// stream that came right behind data shows only on the read after it.
class SessionReader {
 public:
  explicit SessionReader(ssh_session session) : session_(session), event_(ssh_event_new()) {
    if (event_ != nullptr && ssh_event_add_session(event_, session_) != SSH_OK) {
      ssh_event_free(event_);
      event_ = nullptr;
    }
  }
  ~SessionReader() {
    if (event_ == nullptr) return;
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  SessionReader(const SessionReader&) = delete;
  SessionReader& operator=(const SessionReader&) = delete;

  void Read() {
    if (event_ == nullptr) return;
    for (int round = 0; round < kReadRounds && ssh_event_dopoll(event_, 0) == SSH_OK && sessionUp(session_); ++round) {
    }
  }

 private:
  static constexpr int kReadRounds = 4;
  ssh_session session_;
  ssh_event event_;
};

// Takes the connects under way that have finished: a connected one becomes
// a pump, a failed one tries the next address or closes its channel.
void takeConnects(SSHtunnel& tunnel, std::list<Connecting>& connecting, PumpSchedule& pumps, SocketWatch& watch) {
  for (auto it = connecting.begin(); it != connecting.end();) {
    const ConnectState state = connectState(it->socket);
    if (state == ConnectState::Pending) {
      ++it;
      continue;
    }
    watch.set(it->socket, 0, nullptr);
    if (state == ConnectState::Connected) {
      pumps.Add(std::make_unique<ChannelPump>(it->socket, it->channel, tunnel.Counters));
    } else {
      closeSocket(it->socket);
      it->socket = kNoSocket;
      if (it->tryNext()) {
        watch.set(it->socket, kSocketWritable, nullptr);
        ++it;
        continue;
      }
      it->abandon();
    }
    it = connecting.erase(it);
  }
}

// Serves forwarded connections until the session ends; gives why it ended.
// Each round does the work of what has events: the session's socket, the
// pumps that libssh's callbacks or the wait found ready, the timers. With
// nothing moving it waits without a limit but the keep-alive's and the
// pumps' silent bounds.
common::Error serve(SSHtunnel& tunnel, ssh_session session) {
  ssh_set_blocking(session, 0);
  SessionReader reader(session);
  KeepAlive keepAlive(session, Clock::now());
  SocketWatch watch;
  std::list<Connecting> connecting;
  PumpSchedule pumps(watch);
  watch.set(stopSignal(), kSocketReadable, nullptr);
  // One handle for the news of every in-process stream of the session.
  auto wake = std::make_shared<WakeSignal>();
  std::shared_ptr<net::StreamNews> news;
  static char wakeOwner;
  if (wake->Handle() != kNoSocket) {
    news = std::make_shared<net::StreamNews>([wake] { wake->Raise(); });
    watch.set(wake->Handle(), kSocketReadable, &wakeOwner);
  }

  // Checked after each step that may find the end, so the cause is read
  // before a later call replaces libssh's text.
  std::optional<std::string> endCause;
  auto ended = [&] {
    if (!endCause && !sessionUp(session)) endCause = sessionEndCause(session);
    return endCause.has_value();
  };

  for (;;) {
    // A round's far-side services go out together, one wake-up per loop.
    net::FarServiceBatch farServices;
    if (stopping()) {
      endCause = "ssh: session ended: the client is stopping";
      break;
    }
    keepAlive.Step(Clock::now());
    if (keepAlive.NodeSilent()) {
      // Logged where the background copy's log shows it: nothing else
      // would tell why the node's devices stopped getting through.
      sshLog().Warning("Node " + kelvologging::escapeControls(tunnel.Channel.GetTargetAddress()) + " gave no reply to a keep-alive within " +
                       keepAliveReplyLimitText() + ", ending its session");
      endCause = "ssh: session ended: no reply to a keep-alive within " + keepAliveReplyLimitText();
      break;
    }
    if (ended()) break;
    // Whatever has arrived is read here first: accepting below reads too,
    // and leaves its own text when it finds no channel.
    reader.Read();
    if (ended()) break;
    // Packets read after this point (by any libssh call below) may have
    // queued what only the next round takes, such as a new channel.
    const std::uint64_t readUpToHere = keepAlive.PacketsReceived();
    int destinationPort = 0;
    int originatorPort = 0;
    char* originator = nullptr;
    while (ssh_channel channel =
               ssh_channel_open_forward_port(session, 0, &destinationPort, &originator, &originatorPort)) {
      ssh_string_free_char(originator);
      originator = nullptr;
      forward(tunnel, channel, news, connecting, pumps, watch);
    }
    if (ended()) break;
    takeConnects(tunnel, connecting, pumps, watch);
    pumps.Run(Clock::now());
    if (ended()) break;
    ssh_blocking_flush(session, 0);
    if (ended()) break;

    std::optional<milliseconds> wait;
    auto atMost = [&](milliseconds limit) { wait = wait ? std::min(*wait, limit) : limit; };
    if (pumps.HasWork() || keepAlive.PacketsReceived() != readUpToHere) atMost(milliseconds(0));
    if (const auto due = keepAlive.NextDue()) atMost(std::chrono::ceil<milliseconds>(*due - Clock::now()));
    if (const auto due = pumps.NextDeadline()) atMost(std::chrono::ceil<milliseconds>(*due - Clock::now()));
    if (!connecting.empty()) atMost(kConnectPollWait);
    SocketEventBits sessionEvents = kSocketReadable;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) sessionEvents |= kSocketWritable;
    watch.set(ssh_get_fd(session), sessionEvents, nullptr);
    farServices.Post();
    for (const SocketWatch::Found& found : watch.wait(wait)) {
      if (found.owner == &wakeOwner) {
        wake->Clear();
        for (void* owner : news->Take()) pumps.StreamNews(owner);
      } else if (found.owner != nullptr) {
        pumps.SocketReady(found.owner, found.found);
      }
    }
  }

  pumps.Clear();
  for (auto& attempt : connecting) attempt.abandon();
  if (wake->Handle() != kNoSocket) watch.set(wake->Handle(), 0, nullptr);
  return endCause;
}

// libssh makes its socket blocking once connected and then hands it all it
// holds in one send: that send would wait until the TLS tunnel took every
// byte, while the tunnel may be waiting for this thread to read what the
// node sent, and neither would move again. Non-blocking, the send takes
// what fits and libssh keeps the rest for the next time the socket is
// writable.
void neverWaitInSend(ssh_session session) { setNonBlocking(ssh_get_fd(session)); }

// Connects and runs the SSH handshake, trying each address of the server in
// turn. libssh opens the socket itself: it then also owns and closes it
// (a socket handed to it would be left open by ssh_disconnect).
SessionPtr openSession(const SSHtunnel& tunnel, common::Error& err) {
  const ClientConfig& config = tunnel.Config;
  const std::vector<SocketAddress> addresses = resolve(tunnel.Server, err);
  for (const SocketAddress& address : addresses) {
    SessionPtr session(ssh_new());
    if (!session) {
      err = "ssh: cannot create a session";
      return nullptr;
    }
    bool processConfig = false;
    long timeout = static_cast<long>(config.Timeout.count());
    unsigned int port = static_cast<unsigned int>(tunnel.Server.Port);
    const std::string host = numericHost(address);
    ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_options_set(session.get(), SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);  // the TCP connect and each handshake wait
    const int noDelay = 1;
    ssh_options_set(session.get(), SSH_OPTIONS_NODELAY, &noDelay);
    ssh_options_set(session.get(), SSH_OPTIONS_CIPHERS_C_S, kCiphers);
    ssh_options_set(session.get(), SSH_OPTIONS_CIPHERS_S_C, kCiphers);
    if (!config.User.empty()) ssh_options_set(session.get(), SSH_OPTIONS_USER, config.User.c_str());
    if (ssh_connect(session.get()) == SSH_OK) {
      neverWaitInSend(session.get());
      err = common::NoError;
      return session;
    }
    err = "ssh: connect to " + tunnel.Server.String() + " failed: " + errorText(session.get());
  }
  return nullptr;
}

}  // namespace

common::Error connectAndReverse(SSHtunnel& tunnel) {
  common::Error err;
  SessionPtr owner = openSession(tunnel, err);
  if (!owner) return err;
  ssh_session session = owner.get();

  if ((err = login(tunnel, session))) {
    ssh_disconnect(session);
    return err;
  }

  const std::string address = forwardAddress(tunnel.Remote, err);
  if (err) {
    ssh_disconnect(session);
    return err;
  }
  if (ssh_channel_listen_forward(session, address.c_str(), tunnel.Remote.Port, nullptr) != SSH_OK) {
    err = ssh_get_error_code(session) == SSH_REQUEST_DENIED && sessionUp(session)
              ? "ssh: tcpip-forward request denied by peer"
              : "ssh: tcpip-forward failed: " + errorText(session);
    ssh_disconnect(session);
    return err;
  }

  GrantedForward granted;
  // A client that stops while the forward was asked for reports no session.
  if (!stopping()) {
    // Only when the callback returns is any forwarded connection accepted.
    tunnel.callback(true, tunnel, common::NoError);
    tunnel.retryCount = 0;
    tunnel.established = true;
    sshLog().Debug("Ssh session started successfully on tunnel " + tunnel.Channel.GetListenPort());
  }

  err = serve(tunnel, session);
  // Only a stopping client leaves the node its forward cancelled; a session
  // that served until now ended with a node that is gone or silent, which
  // would only keep the cancel waiting.
  if (stopping() && sessionUp(session)) {
    ssh_set_blocking(session, 1);
    long limit = kStoppingExchangeLimit.count();
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &limit);
    ssh_channel_cancel_forward(session, address.c_str(), tunnel.Remote.Port);
  }
  ssh_disconnect(session);
  return err;
}

}  // namespace reversessh
