#include "devcloud/service/session_service.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "components/base64.h"

namespace devcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return their error code as the first tuple element instead of throwing, so
// the loops below can end on a failed read or accept in plain control flow.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The size check must come first, as this form of std::equal reads as many characters from b as a
// has. The casts matter too: std::tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes the machine-wide lock on the port that test processes share (a
// flock'd file per port, held until the process ends), so that dev clouds
// and tests side by side, from any checkout, never pick the same port.
bool lockedMachineWide(std::uint16_t port) {
  // Both results are ignored because the folder usually exists already. mkdir's mode is cut down
  // by the umask, so chmod sets it again; the sticky bit lets every user add lock files but not
  // remove those of others.
  const char* folder = "/tmp/vantrel-test-ports";
  ::mkdir(folder, 0777);
  ::chmod(folder, 01777);
  const std::string path = std::string(folder) + "/" + std::to_string(port);
  // Without O_CLOEXEC a program started from this process would inherit the descriptor and keep
  // the port locked after this process has ended.
  const int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return false;
  // The descriptor is left open on success, since closing it would release the lock. A flock
  // belongs to the open file, so a second call for the same port is refused even within this
  // process. LOCK_NB makes a taken port fail at once instead of waiting for its holder.
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(lock);
  return false;
}

// A port free on 127.0.0.1, for a node to listen on for devices once the
// client asks. It is let go until then, so it is taken below the range the
// system hands out for port 0 and for outgoing connections (32768 and up
// here): there no other socket of the machine can take it in between, as
// one of the client's own listeners or connections often did. None is
// handed out twice, so that sessions side by side never share one.
std::uint16_t freePort() {
  // The generator and the set serve the whole process, and services running on different threads
  // may get here together, hence the static mutex.
  static std::mutex lock;
  static std::mt19937 random{std::random_device{}()};
  static std::set<std::uint16_t> handedOut;
  std::lock_guard guard(lock);
  // Both bounds are included, so 32767 is the highest port drawn, one below the system's range.
  std::uniform_int_distribution<int> below(20000, 32767);
  asio::io_context context;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The acceptor only probes: it binds but never listens, and going out of scope at the end of
    // each round closes it and frees the port again.
    tcp::acceptor acceptor(context);
    const tcp::endpoint candidate(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(below(random)));
    // The cheap look into the set comes first and spares opening a lock file for a port this
    // process already gave away.
    if (handedOut.contains(candidate.port()) || !lockedMachineWide(candidate.port())) continue;
    boost::system::error_code ec;
    // Errors go into ec, so a port in use leads to another draw rather than an exception. Its file
    // lock stays held, so later draws pass over that port too.
    acceptor.open(candidate.protocol(), ec);
    if (!ec) acceptor.bind(candidate, ec);
    if (!ec) {
      handedOut.insert(candidate.port());
      return candidate.port();
    }
  }
  // After 1000 draws without success the system chooses a free port itself; here a failure does
  // throw.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace

// Names match exactly, case included. The empty result for an unknown name is what control turns
// into a 400 answer; the three functions below work the same way.
std::optional<StartBehaviour> startBehaviourFromName(std::string_view name) {
  if (name == "accept") return StartBehaviour::Accept;
  if (name == "accept-late") return StartBehaviour::AcceptLate;
  if (name == "accept-held") return StartBehaviour::AcceptHeld;
  if (name == "refuse") return StartBehaviour::Refuse;
  if (name == "refuse-blank") return StartBehaviour::RefuseBlank;
  if (name == "refuse-multiline") return StartBehaviour::RefuseMultiline;
  if (name == "bad-config") return StartBehaviour::BadConfig;
  if (name == "refuse-html") return StartBehaviour::RefuseHtml;
  if (name == "redirect") return StartBehaviour::Redirect;
  if (name == "no-tunnels") return StartBehaviour::NoTunnels;
  return std::nullopt;
}

std::optional<PingBehaviour> pingBehaviourFromName(std::string_view name) {
  if (name == "alive") return PingBehaviour::Alive;
  if (name == "alive-500") return PingBehaviour::AliveWith500;
  if (name == "dead") return PingBehaviour::Dead;
  if (name == "alternate") return PingBehaviour::Alternate;
  return std::nullopt;
}

std::optional<StopBehaviour> stopBehaviourFromName(std::string_view name) {
  if (name == "answer") return StopBehaviour::Answer;
  if (name == "hold") return StopBehaviour::Hold;
  return std::nullopt;
}

std::optional<StatusBehaviour> statusBehaviourFromName(std::string_view name) {
  if (name == "answer") return StatusBehaviour::Answer;
  if (name == "hold") return StatusBehaviour::Hold;
  return std::nullopt;
}

// Returns the first match when a header was sent more than once, and an empty string when it is
// absent, so a missing header and a blank one look the same to the caller.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

std::string requestsToJson(const std::vector<RecordedRequest>& requests) {
  boost::json::array list;
  for (const auto& request : requests) {
    boost::json::array headers;
    // Headers become pairs in an array, not keys of an object, because names may repeat and their
    // order should survive: two Cookie headers stay two entries.
    for (const auto& [name, value] : request.headers) headers.push_back(boost::json::array{name, value});
    list.push_back(boost::json::object{{"method", request.method},
                                       {"target", request.target},
                                       {"headers", std::move(headers)},
                                       {"body", request.body}});
  }
  return boost::json::serialize(list);
}

// Reads back what requestsToJson wrote. Text that is not JSON, or not an array, gives an empty
// list, the same as no requests at all; an element that lacks one of the four keys makes at()
// throw.
std::vector<RecordedRequest> requestsFromJson(std::string_view text) {
  std::vector<RecordedRequest> requests;
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  if (error || !value.is_array()) return requests;
  for (const auto& item : value.get_array()) {
    const auto& object = item.as_object();
    RecordedRequest request;
    request.method = object.at("method").as_string().c_str();
    request.target = object.at("target").as_string().c_str();
    request.body = object.at("body").as_string().c_str();
    for (const auto& pair : object.at("headers").as_array()) {
      request.headers.emplace_back(pair.as_array().at(0).as_string().c_str(), pair.as_array().at(1).as_string().c_str());
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

// Reads the list that sessionsJson writes, with the same treatment of unreadable text and missing
// keys as requestsFromJson.
std::vector<SessionRecord> sessionsFromJson(std::string_view text) {
  std::vector<SessionRecord> sessions;
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  if (error || !value.is_array()) return sessions;
  for (const auto& item : value.get_array()) {
    const auto& object = item.as_object();
    sessions.push_back({object.at("tunnelId").as_string().c_str(), object.at("ended").as_bool()});
  }
  return sessions;
}

// The handlers run on the runner thread alone, while the public methods may be called from others.
// The plans and the callback are set in the constructor and only read afterwards, so they need no
// lock.
struct SessionService::Impl {
  std::vector<TunnelPlan> tunnels;
  SessionStarted onSessionStarted;

  // Declared before the acceptor so that it is destroyed after it: the acceptor needs its context
  // to the end.
  asio::io_context context;
  std::optional<tcp::acceptor> acceptor;
  std::thread runner;
  std::uint16_t port = 0;

  // A new mode set from another thread or through control applies without a restart, and the
  // handlers read it when they need it.
  std::atomic<StartBehaviour> startBehaviour{StartBehaviour::Accept};
  std::atomic<PingBehaviour> pingBehaviour{PingBehaviour::Alive};
  std::atomic<StopBehaviour> stopBehaviour{StopBehaviour::Answer};
  std::atomic<StatusBehaviour> statusBehaviour{StatusBehaviour::Answer};
  std::atomic<unsigned> pingsAnswered{0};

  // Guards the three lists below. It is not recursive, so helpers that read the lists, ended and
  // sessionsJson, expect the caller to hold it.
  mutable std::mutex lock;
  std::vector<RecordedRequest> requests;
  // Ids stay here after a stop, in the order of the starts; a session counts as ended once its id
  // is in stoppedSessions as well.
  std::vector<std::string> tunnelIds;
  std::vector<std::string> stoppedSessions;

  using Response = http::response<http::string_body>;

  // prepare_payload derives Content-Length from the body, so the body has to be in place first.
  // Headers such as a cookie or a location can still be added by the caller.
  Response answer(http::status status, std::string body, std::string_view contentType, unsigned version) {
    Response response(status, version);
    response.set(http::field::server, "vantrel-devcloud");
    response.set(http::field::content_type, contentType);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
  }

  // Without tunnels the client still gets a valid answer with its id, only with an empty Tunnels
  // array.
  std::string tunnelConfiguration(const std::string& tunnelId, bool withTunnels) {
    boost::json::array tunnelList;
    if (withTunnels) {
      for (const auto& plan : tunnels) {
        boost::json::array channels;
        for (const auto& address : plan.nodeAddresses) {
          // Each channel of each session gets its own remote port: two plans with two addresses
          // each take four ports per start. Both ports are sent as strings, not numbers.
          channels.push_back(boost::json::object{{"TargetAddress", address},
                                                 {"ListenPort", "0"},
                                                 {"RemoteTunnelPort", std::to_string(freePort())}});
        }
        tunnelList.push_back(boost::json::object{{"SshKey", components::encodeBase64(plan.sshPrivateKeyPem)},
                                                 {"KeyCert", components::encodeBase64(plan.keystore)},
                                                 {"RootCa", components::encodeBase64(plan.rootCaPem)},
                                                 {"Channels", std::move(channels)}});
      }
    }
    return boost::json::serialize(boost::json::object{{"TunnelId", tunnelId}, {"Tunnels", std::move(tunnelList)}});
  }

  // The refusing modes return from the switch before an id exists, so they leave no trace in
  // tunnelIds and never reach the callback.
  Response startSession(unsigned version) {
    switch (startBehaviour.load()) {
      case StartBehaviour::Refuse:
        return answer(http::status::forbidden,
                      R"({"UserMessage":"The development cloud refuses this session","DetailedMessage":"refused on request of a test"})",
                      "application/json", version);
      case StartBehaviour::RefuseBlank:
        return answer(http::status::forbidden, R"({"DetailedMessage":"no user message"})", "application/json",
                      version);
      // In this raw string \r\n are JSON escapes, so the client decodes them to a real line break
      // and holds a message whose second line looks like a log entry.
      case StartBehaviour::RefuseMultiline:
        return answer(http::status::forbidden,
                      R"({"UserMessage":"No devices left\r\n09:15:02.417 doStart \u25b6 INFO 001 Session started, Tunnel ID: forged"})",
                      "application/json", version);
      // Answers 200 with JSON that parses but has the wrong shape: the listen port is a number
      // where a normal answer has a string, and the other fields of the channel and tunnel are
      // absent.
      case StartBehaviour::BadConfig:
        return answer(http::status::ok, R"({"TunnelId":"bad","Tunnels":[{"Channels":[{"ListenPort":8080}]}]})",
                      "application/json", version);
      case StartBehaviour::RefuseHtml:
        return answer(http::status::bad_gateway,
                      "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>",
                      "text/html", version);
      // The new location is not served: a POST there gets 404 and a GET gets 405. Either is
      // recorded, so the request list shows whether a client followed the redirect.
      case StartBehaviour::Redirect: {
        auto response = answer(http::status::found, "", "text/plain", version);
        response.set(http::field::location, "/client/session/moved");
        return response;
      }
      case StartBehaviour::Accept:
      case StartBehaviour::AcceptLate:
      case StartBehaviour::AcceptHeld:
      case StartBehaviour::NoTunnels:
        break;
    }
    const std::string tunnelId = boost::uuids::to_string(boost::uuids::random_generator()());
    {
      // The lock covers just the insertion. Held any longer, it would deadlock a callback that
      // asks the service for its tunnel ids.
      std::lock_guard guard(lock);
      tunnelIds.push_back(tunnelId);
    }
    // Runs on the service thread before the answer is built, so the callback knows the id before
    // the client does. It must not call Stop, which would wait for this very thread.
    if (onSessionStarted) onSessionStarted(tunnelId);
    auto response = answer(http::status::ok,
                           tunnelConfiguration(tunnelId, startBehaviour.load() != StartBehaviour::NoTunnels),
                           "application/json", version);
    // A session cookie, so tests can see the client send it back.
    response.set(http::field::set_cookie, "devcloud-session=" + tunnelId + "; Path=/client; HttpOnly");
    return response;
  }

  // The caller must hold the lock.
  bool ended(const std::string& tunnelId) const {
    return std::find(stoppedSessions.begin(), stoppedSessions.end(), tunnelId) != stoppedSessions.end();
  }

  Response stopSession(const std::string& tunnelId, unsigned version) {
    {
      // Both lookups and the insertion happen under one lock. Stopping a session twice therefore
      // answers true both times but lists it once, and an id that was never started gets 404.
      std::lock_guard guard(lock);
      if (std::find(tunnelIds.begin(), tunnelIds.end(), tunnelId) == tunnelIds.end()) {
        return answer(http::status::not_found, "unknown session\n", "text/plain", version);
      }
      if (ended(tunnelId)) return answer(http::status::ok, "true", "application/json", version);
      stoppedSessions.push_back(tunnelId);
    }
    std::cout << "vantrel-devcloud: session " << tunnelId << " stopped" << std::endl;
    return answer(http::status::ok, "true", "application/json", version);
  }

  // The caller must hold the lock, which keeps the two lists consistent with each other while they
  // are joined.
  std::string sessionsJson() const {
    boost::json::array list;
    for (const auto& tunnelId : tunnelIds) {
      list.push_back(boost::json::object{{"tunnelId", tunnelId}, {"ended", ended(tunnelId)}});
    }
    return boost::json::serialize(list);
  }

  // Serves the /devcloud/ paths through which another process can read the records and switch the
  // modes.
  Response control(const http::request<http::string_body>& request) {
    unsigned version = request.version();
    std::string_view target = request.target();
    if (request.method() == http::verb::get && target == "/devcloud/requests") {
      std::lock_guard guard(lock);
      // The answer is fully built before the guard lets go, so the list cannot change while it is
      // serialised.
      return answer(http::status::ok, requestsToJson(requests), "application/json", version);
    }
    if (request.method() == http::verb::get && target == "/devcloud/sessions") {
      std::lock_guard guard(lock);
      return answer(http::status::ok, sessionsJson(), "application/json", version);
    }
    if (request.method() == http::verb::post && target.starts_with("/devcloud/behaviour")) {
      auto url = boost::urls::parse_origin_form(target);
      if (!url) return answer(http::status::bad_request, "bad target\n", "text/plain", version);
      // Parameters take effect one by one, and keys other than these four are passed over. With
      // start=refuse&ping=x the start mode is already changed when the 400 for ping goes out.
      for (auto param : url->params()) {
        if (param.key == "start") {
          auto behaviour = startBehaviourFromName(param.value);
          if (!behaviour) return answer(http::status::bad_request, "unknown start mode\n", "text/plain", version);
          startBehaviour = *behaviour;
        } else if (param.key == "ping") {
          auto behaviour = pingBehaviourFromName(param.value);
          if (!behaviour) return answer(http::status::bad_request, "unknown ping mode\n", "text/plain", version);
          pingBehaviour = *behaviour;
        } else if (param.key == "stop") {
          auto behaviour = stopBehaviourFromName(param.value);
          if (!behaviour) return answer(http::status::bad_request, "unknown stop mode\n", "text/plain", version);
          stopBehaviour = *behaviour;
        } else if (param.key == "status") {
          auto behaviour = statusBehaviourFromName(param.value);
          if (!behaviour) return answer(http::status::bad_request, "unknown status mode\n", "text/plain", version);
          statusBehaviour = *behaviour;
        }
      }
      return answer(http::status::ok, "ok\n", "text/plain", version);
    }
    return answer(http::status::not_found, "not found\n", "text/plain", version);
  }

  Response handle(const http::request<http::string_body>& request) {
    std::string_view target = request.target();
    unsigned version = request.version();
    // Control requests branch off before the recording, so reading the request list does not add
    // to it.
    if (target.starts_with("/devcloud/")) return control(request);

    // Recording comes before any routing, so requests answered with 404 or 405 show up too.
    RecordedRequest recorded{std::string(request.method_string()), std::string(target), {}, request.body()};
    for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
    {
      std::lock_guard guard(lock);
      requests.push_back(std::move(recorded));
    }

    if (request.method() != http::verb::post) {
      return answer(http::status::method_not_allowed, "POST only\n", "text/plain", version);
    }
    if (target == "/client/session/start") return startSession(version);
    if (target.starts_with("/client/session/ping/")) {
      {
        std::lock_guard guard(lock);
        // A stopped session answers false whatever the ping mode, and such pings are not counted.
        // An id that was never started is not refused here; it follows the mode.
        if (ended(std::string(target.substr(std::string_view("/client/session/ping/").size())))) {
          return answer(http::status::ok, "false", "application/json", version);
        }
      }
      // The counter starts at 0, so in Alternate mode the first ping is even and falls through to
      // the 500 with body true, and the second is odd and gets 200 with false. Pings in other
      // modes move the counter as well.
      const bool oddPing = pingsAnswered++ % 2 == 1;
      switch (pingBehaviour.load()) {
        case PingBehaviour::Alive:
          return answer(http::status::ok, "true", "application/json", version);
        case PingBehaviour::Alternate:
          if (oddPing) break;
          [[fallthrough]];
        case PingBehaviour::AliveWith500:
          return answer(http::status::internal_server_error, "true", "application/json", version);
        case PingBehaviour::Dead:
          break;
      }
      return answer(http::status::ok, "false", "application/json", version);
    }
    // The answer is empty at once; holding it back is left to serve.
    if (target == "/client/session/status") return answer(http::status::ok, "", "text/plain", version);
    // Everything after the prefix is the id, so a trailing slash or a query would become part of
    // it and lead to 404.
    if (target.starts_with(stopPrefix)) return stopSession(std::string(target.substr(stopPrefix.size())), version);
    return answer(http::status::not_found, "not found\n", "text/plain", version);
  }

  static constexpr std::string_view stopPrefix = "/client/session/stop/";

  // How long the answer to a request is held back after it was handled.
  std::chrono::milliseconds answerDelay(std::string_view target) const {
    using namespace std::chrono_literals;
    if (target == "/client/session/start") {
      // These delays are fixed when the request has been handled. Changing the mode later does not
      // shorten a wait already begun, and a held start or stop has already taken effect in the
      // lists.
      if (startBehaviour == StartBehaviour::AcceptLate) return 1s;
      if (startBehaviour == StartBehaviour::AcceptHeld) return 1min;
    }
    if (target.starts_with(stopPrefix) && stopBehaviour == StopBehaviour::Hold) return 1min;
    return 0ms;
  }

  // Handles one connection, request after request, until the client leaves or asks to close. Waits
  // must be awaited, never slept: one thread serves all connections, including the one that may
  // bring the request to end a hold.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      // Also limits idle time on a kept connection: without a complete request within 120 seconds
      // the read fails and the loop ends.
      stream.expires_after(std::chrono::seconds(120));
      auto [readError, readBytes] = co_await http::async_read(stream, buffer, request, useTuple);
      if (readError) break;
      Response response = handle(request);
      // Set before writing, because it decides the Connection header the client sees as well as
      // whether the loop goes on.
      response.keep_alive(request.keep_alive());
      if (const auto delay = answerDelay(request.target()); delay.count() > 0) {
        asio::steady_timer hold(stream.get_executor(), delay);
        co_await hold.async_wait(useTuple);
      }
      // Held while the test keeps it so; answered once it lets go.
      if (request.target() == "/client/session/status") {
        // The mode is checked again every 20 milliseconds, so switching it back releases the
        // answer almost at once; after a minute the answer goes out regardless.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (statusBehaviour == StatusBehaviour::Hold && std::chrono::steady_clock::now() < until) {
          asio::steady_timer step(stream.get_executor(), std::chrono::milliseconds(20));
          co_await step.async_wait(useTuple);
        }
      }
      auto [writeError, written] = co_await http::async_write(stream, response, useTuple);
      if (writeError || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    // Tells the client that no more data follows. An error is of no interest, since the connection
    // may be gone already.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Each connection gets a coroutine of its own, so a held answer does not keep others from being
  // accepted. A failed accept is skipped; only a cancelled one ends the loop.
  asio::awaitable<void> acceptLoop() {
    while (acceptor && acceptor->is_open()) {
      auto [error, socket] = co_await acceptor->async_accept(useTuple);
      if (error) {
        if (error == asio::error::operation_aborted) break;
        continue;
      }
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }
};

SessionService::SessionService(std::vector<TunnelPlan> tunnels, SessionStarted onSessionStarted)
    : impl_(std::make_unique<Impl>()) {
  impl_->tunnels = std::move(tunnels);
  impl_->onSessionStarted = std::move(onSessionStarted);
}

// The thread uses the Impl and has to be joined before it goes away; destroying a std::thread that
// is still joinable would end the process.
SessionService::~SessionService() { Stop(); }

// With port 0 the system picks one, which is why the real port is read back after the bind.
// Opening, binding and listening throw on failure, before a thread exists.
std::uint16_t SessionService::Start(std::uint16_t port) {
  auto& impl = *impl_;
  impl.acceptor.emplace(impl.context);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl.acceptor->open(endpoint.protocol());
  // Has to precede the bind: it lets a fixed port be taken again while old connections on it are
  // still winding down.
  impl.acceptor->set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor->bind(endpoint);
  impl.acceptor->listen();
  impl.port = impl.acceptor->local_endpoint().port();
  // Spawned before the thread starts, as run returns at once when the context has no work. The
  // listener is already open, so clients may connect as soon as Start returns.
  asio::co_spawn(impl.context, impl.acceptLoop(), asio::detached);
  impl.runner = std::thread([&impl] { impl.context.run(); });
  return impl.port;
}

void SessionService::Stop() {
  auto& impl = *impl_;
  // Makes Stop harmless before Start and when repeated, as the destructor does after an explicit
  // Stop.
  if (!impl.runner.joinable()) return;
  // Does not wait for held answers: run returns after the handler in progress. Only after the join
  // can the acceptor be dropped, since acceptLoop uses it on that thread.
  impl.context.stop();
  impl.runner.join();
  impl.acceptor.reset();
}

// 0 until Start has bound the listener; the value remains after Stop.
std::uint16_t SessionService::Port() const { return impl_->port; }

void SessionService::SetStartBehaviour(StartBehaviour behaviour) { impl_->startBehaviour = behaviour; }
void SessionService::SetPingBehaviour(PingBehaviour behaviour) { impl_->pingBehaviour = behaviour; }
void SessionService::SetStopBehaviour(StopBehaviour behaviour) { impl_->stopBehaviour = behaviour; }
void SessionService::SetStatusBehaviour(StatusBehaviour behaviour) { impl_->statusBehaviour = behaviour; }

// Returns a copy made under the lock, so the caller can walk through it while new requests arrive.
// The two getters below do the same.
std::vector<RecordedRequest> SessionService::Requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->requests;
}

std::vector<std::string> SessionService::TunnelIds() const {
  std::lock_guard guard(impl_->lock);
  return impl_->tunnelIds;
}

std::vector<std::string> SessionService::StoppedSessions() const {
  std::lock_guard guard(impl_->lock);
  return impl_->stoppedSessions;
}

}  // namespace devcloud
