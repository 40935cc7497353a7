#include "client/session.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "asio/loop_pool.h"
#include "client/background.h"
#include "client/cleanstop.h"
#include "client/commands.h"
#include "client/heap_upkeep.h"
#include "client/instance.h"
#include "client/launcher.h"
#include "client/pid_file.h"
#include "client/session_record.h"
#include "client/settings.h"
#include "client/status_endpoint.h"
#include "common/calendar_time.h"
#include "common/heap.h"
#include "common/standard_streams.h"
#include "common/utf8_path.h"
#include "kelvologging/kelvologging.h"
#include "kelvologging/outside_text.h"
#include "proxydetect/curl_proxy.h"
#include "proxydetect/detection.h"
#include "proxydetect/parsing.h"
#include "proxydetect/system_roots.h"
#include "serviceconnector/serviceconnector.h"

namespace client {

namespace {

constexpr int resultPolls = 30;
constexpr auto resultPollInterval = std::chrono::milliseconds(200);
constexpr auto probeTimeLimit = std::chrono::seconds(30);
// The end of a session whose copy had to be forced, told by the start.
constexpr auto sessionEndLimit = std::chrono::seconds(2);
// How often free heap memory goes back to the system. With 30 s between
// trims resident memory swung by up to 1.5 MiB under steady traffic; a trim
// takes 1 to 3 ms at the heap sizes of a running session.
constexpr auto kHeapUpkeepInterval = std::chrono::seconds(10);

bool present(const std::string& path) {
  std::error_code error;
  bool exists = std::filesystem::exists(common::utf8Path(path), error);
  // Only a definite "does not exist" counts as absent.
  return exists || (error && error != std::errc::no_such_file_or_directory);
}

// Ends the probe at the first body byte: the answer's head is all we need.
size_t stopAtBody(char*, size_t, size_t, void*) { return 0; }

// The two failures of a PAC script are not log records: a line on standard
// error with the local date and time in front, then the end with status 1.
[[noreturn]] void failWithDatedLine(const std::string& message) {
  const std::tm local = common::localCalendarTime(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, kelvologging::escapeControls(message).c_str());
  std::fflush(stderr);
  kelvologging::Logger::exitNow(1);
}

// The whole file, or the system's reason why it cannot be read.
std::pair<std::string, common::Error> readWholeFile(const std::string& path) {
  std::ifstream file(common::utf8Path(path), std::ios::binary);
  if (!file) return {"", common::Error(std::strerror(errno))};
  std::ostringstream content;
  content << file.rdbuf();  // an empty file sets failbit here: not an error
  if (file.bad()) return {"", common::Error("read error")};
  return {content.str(), common::NoError};
}

// Ends the copy of a failed start. A copy that takes the stop request ends
// its session on the service itself; one that had to be forced could not,
// so this process, which holds the same session, ends it. What happened,
// for the report; empty when the copy had ended on its own.
std::string stopCopy(Verdict verdict) {
  const CopyEnding ending = stopBackgroundCopy();
  if (ending == CopyEnding::Before) return "";
  std::string what = verdict == Verdict::None ? "Session start failed, no verdict from the background copy in time: "
                                              : "Session start failed: ";
  if (ending == CopyEnding::OnRequest) return what + "the copy was stopped";
  what += "the copy did not take the stop request and was forced; ";
  if (auto error = serviceconnector::GetInstance().StopSession(sessionEndLimit)) {
    return what + "the session service did not take the end of the session: " + kelvologging::escapeControls(*error);
  }
  return what + "session ended on the service";
}

// What the start did about the copy comes last, after the copy's own lines.
[[noreturn]] void endFailedStart(const std::string& stopped) {
  if (!stopped.empty()) _log->Error(stopped);
  kelvologging::Logger::exitNow(-1);
}

// The whole log file, which the background copy has been writing too.
[[noreturn]] void reportFailure(const std::string& stopped) {
  if (logPath.empty()) {
    _log->Error("Session start failed, Logs are not available. Please use the logfile flag");
    endFailedStart(stopped);
  }
  auto [content, error] = readWholeFile(logPath);
  if (error) {
    _log->Error("Session start failed, Can't read log file ", error);
  } else if (content.empty()) {
    // The copy ended, or hangs, before its first record.
    auto ending = backgroundCopyEnding();
    _log->Error(ending ? "Session start failed, the background copy ended with " + *ending +
                             " without writing to the log file " + logPath
                       : "Session start failed, the background copy has written nothing to the log file " + logPath);
  } else {
    _log->Error(content);
  }
  endFailedStart(stopped);
}

}  // namespace

// Both the flag and the logger's level are checked before any text is built.
void logVerboseList(const std::vector<std::string>& values) {
  if (!verbose || !_log->IsEnabled(kelvologging::Level::Debug)) return;
  // One value that is a list: printed as its elements inside square brackets.
  std::string text = "[";
  // The size is 1 only while nothing follows the bracket, so "a" and "b" give "[a b]". An empty
  // first value adds no length, so no blank follows it.
  for (const auto& value : values) text += (text.size() > 1 ? " " : "") + value;
  _log->write(kelvologging::Level::Debug, "logVerbose", text + "]");
}

namespace {

// The address and credential flags win over what the proxy record says.
void applyUserOverrides(proxydetect::ProxySettings& settings, bool userAddress, bool userCredentials) {
  if (userAddress) {
    logVerbose("Overriding proxy details - user supplied IP/port");
    settings.ProxyIp = outgoingProxyIp;
    settings.ProxyPort = outgoingProxyPort;
  }
  if (userCredentials) {
    logVerbose("Setting proxy username and password");
    settings.Username = outgoingProxyUsername;
    settings.Password = outgoingProxyPassword;
  }
}

// The proxy of --outgoingproxy, which stands in for the machine's: the
// address and credential flags still win over what the URL says.
std::shared_ptr<proxydetect::ProxySettings> urlProxySettings(bool userAddress, bool userCredentials) {
  auto parsed = proxydetect::parseEnvironmentProxy(outgoingProxyUrl);
  if (!parsed) _log->Fatal("Invalid outgoing proxy URL");  // validation said why
  auto settings = std::make_shared<proxydetect::ProxySettings>(*parsed);
  logVerbose("Proxy settings are: " + settings->ProxyIp + ":" + settings->ProxyPort);
  logVerbose("Proxy is given by the outgoingproxy flag");
  applyUserOverrides(*settings, userAddress, userCredentials);
  return settings;
}

}  // namespace

std::shared_ptr<proxydetect::ProxySettings> applyProxySettings() {
  const bool userAddress = !outgoingProxyIp.empty() && !outgoingProxyPort.empty();
  const bool userCredentials = !outgoingProxyUsername.empty() && !outgoingProxyPassword.empty();
  if (!outgoingProxyUrl.empty()) return urlProxySettings(userAddress, userCredentials);
  auto [detected, pacError] = proxydetect::IsProxySetOnMachine(KELVO_SERVER_URL);
  if (pacError) failWithDatedLine(*pacError);

  if (detected) {
    auto settings = std::make_shared<proxydetect::ProxySettings>(*detected);
    logVerbose("Proxy settings are: " + settings->ProxyIp + ":" + settings->ProxyPort);
    logVerbose("Proxy is set on machine");
    applyUserOverrides(*settings, userAddress, userCredentials);
    if (proxydetect::IsProxyAuthenticationRequired(proxydetect::urlHost(KELVO_SERVER_URL), *settings)) {
      _log->Fatal("ERROR: Proxy requires authentication");
    }
    logVerbose("Proxy does not require authentication");
    return settings;
  }

  logVerbose("Proxy is not set on machine");
  if (!userAddress) return nullptr;
  logVerbose("But user manually supplied proxy details, so we're going to set it now");
  auto settings = std::make_shared<proxydetect::ProxySettings>();
  settings->ProxyIp = outgoingProxyIp;
  settings->ProxyPort = outgoingProxyPort;
  settings->Secure = false;
  if (userCredentials) {
    logVerbose("Setting proxy username and password");
    settings->Username = outgoingProxyUsername;
    settings->Password = outgoingProxyPassword;
  }
  return settings;
}

// Needs _log to be set and KELVO_SERVER_URL to carry the cloud name already, since Init receives
// both here.
void setUpConnector() {
  auto proxy = applyProxySettings();
  auto& connector = serviceconnector::GetInstance();
  connector.Init(KELVO_SERVER_URL, securityToken, cloudUrl, std::move(proxy), *_log);
}

void setUpInstance() {
  if (!backgroundInfo.empty()) {
    restoreBackgroundInfo();
    _instanceUid = uid;
    kelvologging::SetLogLevel(5);
    if (auto error = serviceconnector::Deserialize(backgroundInfo, *_log)) _log->FatalAs("Deserialize", *error);
    // A text without a session would leave the copy nothing to run.
    if (!serviceconnector::GetInstance().GetClientTunnel()) {
      _log->Fatal("Can't restore background info ", common::Error("the hand-off text holds no session"));
    }
    setSessionHolder(SessionHolder::ThisProcess);
    return;
  }
  _instanceUid = newInstanceId();
  setUpConnector();
}

bool canConnectToHost(const std::string& address) {
  if (skipConnectivity) return true;
  const std::string url = address.find("http") != std::string::npos ? address : "http://" + address;

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  proxydetect::useSystemRoots(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(probeTimeLimit.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stopAtBody);
  auto proxy = serviceconnector::GetInstance().GetProxySettings();
  if (proxy && !proxy->ProxyIp.empty() &&
      !proxydetect::reachesDirectly(*proxy, proxydetect::urlHost(url), proxydetect::urlPort(url))) {
    // As every connection of ours meets the proxy: a SOCKS5 or https proxy
    // cannot be passed as a plain one, an authenticating one not without
    // its challenge answered.
    const bool tunnelled = url.starts_with("https:");
    proxydetect::useProxy(curl, proxydetect::CurlProxy::of(*proxy),
                          tunnelled ? proxydetect::ProxyRoute::Tunnelled : proxydetect::ProxyRoute::Forwarded);
  } else {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status != 0;
}

Verdict waitForProcessResult() {
  for (int poll = 0; poll < resultPolls; ++poll) {
    // A copy that ended gives no verdict later: the wait ends with it.
    const bool ended = waitForCopyEnd(resultPollInterval);
    if (present(_successFile)) return Verdict::Success;
    if (present(_errorFile) || ended) return Verdict::Failure;
  }
  return Verdict::None;
}

void cleanupFileFlags() {
  std::error_code ignored;
  std::filesystem::remove(_successFile, ignored);
  std::filesystem::remove(_errorFile, ignored);
}

void doStart() {
  auto& connector = serviceconnector::GetInstance();
  setUpPidFile(foreground || !backgroundInfo.empty());
  if (backgroundInfo.empty()) {
    checkStatusEndpointAddress();
    if (!canConnectToHost(KELVO_SERVER_URL)) _log->Fatal("Can't reach Vantrel Connect service at " + KELVO_SERVER_URL);
    setSessionHolder(SessionHolder::Starting);
    if (auto [started, error] = connector.StartSession(); !started) _log->FatalAs("StartSession", *error);
    setSessionHolder(SessionHolder::ThisProcess);
    auto tunnel = connector.GetClientTunnel();
    if (tunnel->GetTunnels().empty()) _log->Fatal("Can't start Vantrel Connect session - No tunnels in cloud");
    // A first tunnel without channels has no node to probe; the launch
    // reports the missing channels.
    const auto& channels = tunnel->GetTunnels().front().GetChannels();
    if (!channels.empty()) {
      const std::string& node = channels.front().TargetAddress;
      if (!canConnectToHost(node)) {
        _log->Fatal("Connectivity test failed to Vantrel node server " + kelvologging::escapeControls(node));
      }
    }
    if (!foreground) {
      // The copy takes the session; it ends it when stopped.
      handOffSession(gotoBackground);
      const Verdict verdict = waitForProcessResult();
      // The last poll decides: a failed start leaves nothing running, so the
      // copy is stopped whatever it writes from now on, and the flag files
      // go only once it has ended, so that no late success outlives it.
      const std::string stopped = verdict == Verdict::Success ? "" : stopCopy(verdict);
      cleanupFileFlags();
      if (verdict == Verdict::Success) {
        common::writeStandardOutput(tunnel->TunnelId + "\n");
        kelvologging::Logger::exitNow(0);
      }
      reportFailure(stopped);
    }
  }

  _log->Info("Vantrel Connect " + OS + " Client - v" + VERSION);
  _log->Debug("Session started, Tunnel ID:", connector.GetClientTunnel()->TunnelId);
  // This process serves the session: `stop --tunnelid` finds it here.
  recordServedSession(connector.GetClientTunnel()->TunnelId);
  kelvologging::SetLogLevel(5);
  _log->Info("Using service url: " + KELVO_SERVER_URL);
  serveStatusEndpoint();
  startKeepAlive();
  startHeapUpkeep(net::programLoops().next(), kHeapUpkeepInterval, common::releaseFreeHeap);
  std::thread(launchTunnels).detach();
}

void startKeepAlive() {
  auto& connector = serviceconnector::GetInstance();
  // A client that rides out outages of its nodes rides out the service's too.
  connector.SetPingFailuresInARow(_reconnectWindow.count() > 0);
  connector.KeepAlive([] {
    // In the keep-alive task's name, as it is the one that gave up.
    _log->writeAs(kelvologging::Level::Error, "keepAlive", "Session is no longer active on server, shutting down...");
    kelvologging::Logger::exitNow(-1);
  });
}

}  // namespace client
