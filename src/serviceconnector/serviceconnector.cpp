/*
 * Runs the client side of a session with the service: starts it, pings to keep it alive, reports
 * status and stops it, all as POSTs through one shared REST client. The state is one process-wide
 * connector, made by GetInstance or Deserialize, whichever comes first; the member functions that
 * send requests read that instance rather than the object they are called on. Proxy settings reach
 * the REST client only through Init or Deserialize. StartSession stores the tunnel whose id the
 * ping, status and stop requests carry, so it comes before them.
 */
#include "serviceconnector/serviceconnector.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "components/json_writer.h"
#include "kelvologging/kelvologging.h"
#include "serviceconnector/restclient.h"
#include "serviceconnector/serviceerror.h"
#include "status/session_counters.h"

namespace serviceconnector {

namespace {

ServiceConnector* instance = nullptr;
std::once_flag once;
kelvologging::Logger* _log = &kelvologging::GetLogger();
std::atomic<bool> _statusSent{false};

// Atomic because the detached ping thread reads the interval anew before each sleep while another
// thread may set it.
std::atomic<std::chrono::milliseconds::rep> keepAliveIntervalMs{20000};
std::atomic<std::chrono::milliseconds::rep> requestTimeoutMs{30000};
constexpr int maximumPingFailures = 5;
std::atomic<bool> pingFailuresInARow{false};

// The shared REST client; made once, configured by initRestClient.
RestClient& restClient() {
  static RestClient* client = new RestClient();  // never destroyed: tasks may use it until _Exit
  return *client;
}

void initRestClient() {
  // The record rather than its ToString text: the text cannot tell TLS to
  // the proxy from a plain proxy for https, nor carry every credential.
  if (instance->ProxySettings) {
    restClient().SetProxy(*instance->ProxySettings);
  } else {
    restClient().SetProxy(std::string());
  }
  restClient().SetTimeout(std::chrono::milliseconds(requestTimeoutMs.load()));
}

struct Request {
  std::vector<std::string> headers;
};

Request buildRequest() {
  return Request{{"X-Offline-Token: " + instance->OfflineToken, "X-Cloud-Url: " + instance->CloudURL}};
}

// The path is appended to ServiceURL as it stands, with no slash added or removed between them.
std::pair<RestAnswer, common::Error> doPost(const Request& request, const std::string& path,
                                           const std::string& body = "",
                                           std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return restClient().Post(instance->ServiceURL + path, request.headers, body, limit);
}

// Empty until StartSession or a hand-off has supplied a tunnel; the request path then ends in a
// bare slash.
std::string tunnelId() { return instance->ClientTunnel ? instance->ClientTunnel->TunnelId : std::string(); }

// Sends one status report; the caller decides about _statusSent.
bool sendStatus(const components::SessionStatus& session) {
  Request request = buildRequest();
  request.headers.push_back("Content-Type: application/json");
  request.headers.push_back("Accept: application/json");
  auto [json, encodeError] = session.ToJSON();
  if (encodeError) {
    _log->Error("Failed to convert session status to json");
    _log->Error("Got error=" + *encodeError);
    return false;
  }
  auto [answer, error] = doPost(request, "/client/session/status", json);
  if (error) _log->Error("Failed to report session status");
  // False means only that the JSON could not be made. A post that failed is logged and still
  // counts as sent, so it opens the way for STunnelStatus.
  return true;
}

// Sleeps before it pings, so the first ping goes out one interval after the start. With the
// default 20 s and no ping answered, the fifth failure comes after about 100 s plus the time the
// requests took; givingUp then runs once and the loop ends.
void keepAlive(const std::function<void()>& givingUp) {
  int pingFailuresCount = 0;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(keepAliveIntervalMs.load()));
    auto [answer, error] = doPost(buildRequest(), "/client/session/ping/" + tunnelId());
    // The HTTP status is not consulted: an answer counts when its body contains "true" anywhere.
    const bool answered = !error && answer.body.find("true") != std::string::npos;
    status::Pings().Record(answered);
    if (answered) {
      _log->Debug("Ping!");
      if (pingFailuresInARow) pingFailuresCount = 0;
      continue;
    }
    // Failures count over the whole life of the session unless told to
    // count them in a row.
    if (++pingFailuresCount >= maximumPingFailures) {
      givingUp();
      return;
    }
  }
}

}  // namespace

ServiceConnector& GetInstance() {
  std::call_once(once, [] { instance = new ServiceConnector(); });
  return *instance;
}

// Shares its once flag with GetInstance: if either has already run, data is not read and no error
// is returned.
common::Error Deserialize(const std::string& data, kelvologging::Logger& logger) {
  common::Error failure;
  std::call_once(once, [&] {
    _log = &logger;
    instance = new ServiceConnector();
    if (common::Error error = parseHandOff(data, *instance)) {
      failure = kelvologging::joinValues("Can't deserialize connector ", error);
      return;
    }
    initRestClient();
  });
  return failure;
}

// Needs GetInstance or Deserialize to have run, since it writes through the instance pointer. The
// REST client is configured last because it takes the proxy from the record stored here.
void ServiceConnector::Init(const std::string& serviceURL, const std::string& offlineToken,
                            const std::string& cloudUrl, std::shared_ptr<proxydetect::ProxySettings> proxySettings,
                            kelvologging::Logger& logger) {
  instance->ServiceURL = serviceURL;
  instance->OfflineToken = offlineToken;
  instance->CloudURL = cloudUrl;
  instance->ProxySettings = std::move(proxySettings);
  _log = &logger;
  initRestClient();
}

// The text contains the offline token, so it needs the same care. Deserialize expects this JSON in
// base64, not as returned here.
std::pair<std::string, common::Error> ServiceConnector::ToJsonString() const {
  components::json::Writer out;
  writeJson(out, *this);
  return {std::move(out).str(), common::NoError};
}

// A 200 must decode as a tunnel. Another status is read as a service error, whose UserMessage is
// shown; if that fails too, say for a proxy's 503 page, the text names the status and the page's
// headline.
std::pair<bool, common::Error> ServiceConnector::StartSession() {
  using kelvologging::joinValues;
  auto [answer, error] = doPost(buildRequest(), "/client/session/start");
  if (error) return {false, joinValues("Can't start Vantrel Connection session", error)};
  if (answer.status == 200) {
    auto [tunnel, decodeError] = components::FromJson(answer.body);
    if (decodeError) return {false, joinValues("Can't decode response ", decodeError)};
    instance->ClientTunnel = std::make_shared<components::ClientTunnel>(std::move(*tunnel));
    return {true, common::NoError};
  }
  auto [serviceError, parseError] = ServiceErrorFromJson(answer.body);
  if (parseError) return {false, "Can't start Vantrel Connection session: " + notAServiceAnswer(answer)};
  return {false, "Can't start Vantrel Connection session: " + serviceError->UserMessage};
}

// givingUp runs on the detached thread, so what it captures must outlive the caller.
void ServiceConnector::KeepAlive(std::function<void()> givingUp) {
  std::thread([givingUp = std::move(givingUp)] { keepAlive(givingUp); }).detach();
}

void ServiceConnector::SetPingFailuresInARow(bool inARow) { pingFailuresInARow = inARow; }

void ServiceConnector::SessionStatus(const components::SessionStatus& session) {
  if (sendStatus(session)) _statusSent = true;
}

void ServiceConnector::STunnelStatus(const std::string& targetAddress, bool connected) {
  if (!_statusSent) return;
  components::SessionStatus report;
  report.TunnelId = tunnelId();
  report.STunnels.emplace();
  components::STunnel entry;
  entry.Address = targetAddress;
  entry.Connected = connected;
  report.AddSTunnel(entry);
  sendStatus(report);
}

common::Error ServiceConnector::StopSession() {
  auto [answer, error] = doPost(buildRequest(), "/client/session/stop/" + tunnelId());
  return error;
}

// The limit can only shorten the wait: with the client at 30 s, 5 s gives 5 s and 60 s still gives
// 30 s.
common::Error ServiceConnector::StopSession(std::chrono::milliseconds limit) {
  auto [answer, error] = doPost(buildRequest(), "/client/session/stop/" + tunnelId(), "", limit);
  return error;
}

void setKeepAliveIntervalForTests(std::chrono::milliseconds interval) { keepAliveIntervalMs = interval.count(); }

// The stored value serves a later initRestClient; the direct call changes the client already in
// use.
void setRequestTimeoutForTests(std::chrono::milliseconds limit) {
  requestTimeoutMs = limit.count();
  restClient().SetTimeout(limit);
}

}  // namespace serviceconnector
