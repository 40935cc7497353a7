#pragma once

// The development cloud's session service: the four REST calls of the
// client on the development endpoint, tunnel configurations with real
// credentials, a record of every request for tests to read, and the
// misbehaviours tests ask for.
//
// Control routes beside the client's:
//   GET  /devcloud/requests   every request so far as a JSON array of
//                             {"method","target","headers":[[name,value]...],"body"}
//   GET  /devcloud/sessions   every session issued so far, oldest first, as a
//                             JSON array of {"tunnelId","ended"}
//   POST /devcloud/behaviour?start=<mode>&ping=<mode>&stop=<mode>
//                             start: accept | refuse | refuse-blank | refuse-multiline |
//                                    refuse-html | redirect | no-tunnels | bad-config
//                             ping:  alive | alive-500 | dead | alternate
//                             stop:  answer | hold
//                             status: answer | hold
//
// A stop call ends its session: the dev cloud prints
// "vantrel-devcloud: session <id> stopped", and pings for it answer "false".

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devcloud {

enum class StartBehaviour {
  Accept,       // 200 with a tunnel configuration
  AcceptLate,   // the session opens at once, its 200 is sent a second later
  AcceptHeld,   // the session opens at once, its 200 is held back for a minute
  Refuse,       // 403 with a ServiceError JSON
  RefuseBlank,  // 403 with a JSON object without "UserMessage"
  RefuseMultiline,  // 403 with a "UserMessage" whose second line looks like a log line
  RefuseHtml,   // 502 with an HTML page
  Redirect,     // 302 to another path of this service
  NoTunnels,    // 200 with an empty tunnel list
  BadConfig,    // 200 with a configuration whose port is a number
};
enum class PingBehaviour {
  Alive,        // 200 "true"
  AliveWith500, // 500 with "true" in the body
  Dead,         // 200 "false"
  Alternate,    // alive-500 and dead in turn, alive first
};

enum class StopBehaviour {
  Answer,  // the session ends, 200 "true" at once
  Hold,    // the session ends, the answer is held back for a minute
};

enum class StatusBehaviour {
  Answer,  // 200 at once
  Hold,    // the report is recorded, its answer held while this holds (a minute at most)
};

std::optional<StartBehaviour> startBehaviourFromName(std::string_view name);
std::optional<PingBehaviour> pingBehaviourFromName(std::string_view name);
std::optional<StopBehaviour> stopBehaviourFromName(std::string_view name);
std::optional<StatusBehaviour> statusBehaviourFromName(std::string_view name);

// The credentials and channels of one tunnel, as the service hands them out.
struct TunnelPlan {
  std::string sshPrivateKeyPem;
  std::string keystore;   // PKCS#12 bytes, empty password
  std::string rootCaPem;
  std::vector<std::string> nodeAddresses;  // "host:port" of each channel's node
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// Called for every session started, with its tunnel id, before the answer
// goes out (the dev cloud authorizes the SSH login on its nodes there).
using SessionStarted = std::function<void(const std::string& tunnelId)>;

class SessionService {
 public:
  SessionService(std::vector<TunnelPlan> tunnels, SessionStarted onSessionStarted = {});
  ~SessionService();
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // Serves on 127.0.0.1 and the port (0: a free one); returns the port.
  // Throws when the port cannot be bound.
  std::uint16_t Start(std::uint16_t port = 0);
  void Stop();
  std::uint16_t Port() const;

  void SetStartBehaviour(StartBehaviour behaviour);
  void SetPingBehaviour(PingBehaviour behaviour);
  void SetStopBehaviour(StopBehaviour behaviour);
  void SetStatusBehaviour(StatusBehaviour behaviour);

  std::vector<RecordedRequest> Requests() const;
  // The tunnel ids issued so far, oldest first.
  std::vector<std::string> TunnelIds() const;
  // The tunnel ids whose sessions a stop call ended, in the order it came.
  std::vector<std::string> StoppedSessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The RecordedRequest list as the /devcloud/requests route writes it, and
// read back (tests fetching it over HTTP).
std::string requestsToJson(const std::vector<RecordedRequest>& requests);
std::vector<RecordedRequest> requestsFromJson(std::string_view text);

// A session as the /devcloud/sessions route lists it.
struct SessionRecord {
  std::string tunnelId;
  bool ended = false;
  bool operator==(const SessionRecord&) const = default;
};
std::vector<SessionRecord> sessionsFromJson(std::string_view text);

}  // namespace devcloud
