#include "serviceconnector/restclient.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "kelvologging/outside_text.h"
#include "proxydetect/authentication.h"
#include "proxydetect/curl_proxy.h"
#include "proxydetect/system_roots.h"

namespace serviceconnector {

namespace {

// An answer larger than this is not a service answer.
constexpr std::size_t maximumBodySize = 16 * 1024 * 1024;

using Proxy = proxydetect::CurlProxy;

// Reads "scheme://[user:password@]host:port". The text is made without
// escaping, so the credentials end at the last "@" and the user name at the
// first ":". socks5 and socks5h name SOCKS5 proxies; http and https both a
// plain one, spoken to over TCP.
std::optional<Proxy> parseProxyUrl(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  Proxy proxy;
  if (auto kind = url.substr(0, scheme); kind == "socks5" || kind == "socks5h") proxy.scheme = kind;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    auto colon = credentials.find(':');
    proxy.user = std::string(credentials.substr(0, colon));
    proxy.password = colon == std::string_view::npos ? "" : std::string(credentials.substr(colon + 1));
    proxy.withCredentials = true;
    rest.remove_prefix(at + 1);
  }
  if (rest.empty() || rest.front() == ':' || rest.find_first_of("/?# \r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  proxy.hostPort = std::string(rest);
  // libcurl would take its own default (1080) for "host:"; a proxy named
  // without a port is a plain HTTP proxy on 80, as everywhere else.
  if (proxy.hostPort.ends_with(':')) proxy.hostPort += "80";
  return proxy;
}

bool startsWithHttps(std::string_view url) { return url.size() >= 6 && strncasecmp(url.data(), "https:", 6) == 0; }

size_t collect(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  if (body.size() + size * count > maximumBodySize) return 0;
  body.append(data, size * count);
  return size * count;
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// A header line without carriage returns or line feeds, so no value can add
// a header of its own. libcurl drops a "Name:" line with nothing after the
// colon; "Name;" is its form for a header sent with an empty value.
std::string headerLine(const std::string& line) {
  std::string clean;
  for (char c : line) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto colon = clean.find(':');
  if (colon != std::string::npos && clean.find_first_not_of(" \t", colon + 1) == std::string::npos) {
    clean.resize(colon);
    clean += ';';
  }
  return clean;
}

// What names a page: its HTML title, else its first line that is not blank.
std::string pageHeadline(std::string_view body) {
  constexpr std::size_t shown = 160;
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string folded = lower(body.substr(0, 64 * 1024));
  if (auto open = folded.find("<title"); open != std::string::npos) {
    auto from = folded.find('>', open);
    auto to = from == std::string::npos ? std::string::npos : folded.find("</title", from);
    if (to != std::string::npos) body = body.substr(from + 1, to - from - 1);
  }
  std::string_view line;
  while (!body.empty() && line.empty()) {
    auto end = body.find('\n');
    line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  }
  return kelvologging::escapeControls(line.substr(0, shown));
}

}  // namespace

std::string notAServiceAnswer(const RestAnswer& answer) {
  std::string status = answer.statusLine.empty() ? std::to_string(answer.status) : answer.statusLine;
  std::string text = "the answer is no service message (HTTP " + kelvologging::escapeControls(status) + ")";
  std::string headline = pageHeadline(answer.body);
  return headline.empty() ? text + ", with an empty body" : text + ": " + headline;
}

struct RestClient::Shared {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  mutable std::mutex settingsLock;
  std::optional<Proxy> proxy;
  std::chrono::milliseconds timeout{30000};

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }
};

RestClient::RestClient() : shared_(std::make_unique<Shared>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
}

RestClient::~RestClient() { curl_share_cleanup(shared_->share); }

void RestClient::SetProxy(const std::string& proxyUrl) {
  std::lock_guard guard(shared_->settingsLock);
  shared_->proxy = proxyUrl.empty() ? std::nullopt : parseProxyUrl(proxyUrl);
}

void RestClient::SetProxy(const proxydetect::ProxySettings& settings) {
  std::lock_guard guard(shared_->settingsLock);
  shared_->proxy = proxydetect::CurlProxy::of(settings);
}

void RestClient::SetTimeout(std::chrono::milliseconds limit) {
  std::lock_guard guard(shared_->settingsLock);
  shared_->timeout = limit;
}

std::pair<RestAnswer, common::Error> RestClient::Post(const std::string& url, const std::vector<std::string>& headers,
                                                      const std::string& body,
                                                      std::optional<std::chrono::milliseconds> limit) const {
  std::optional<Proxy> proxy;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard guard(shared_->settingsLock);
    proxy = shared_->proxy;
    timeout = shared_->timeout;
  }
  if (limit) timeout = std::min(timeout, *limit);

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {{}, "Post \"" + kelvologging::withoutCredentials(url) + "\": cannot create an HTTP request"};
  RestAnswer answer;
  proxydetect::AnswerHeads heads;
  char errorText[CURL_ERROR_SIZE] = "";

  // libcurl adds a form Content-Type and an Expect to a POST unless told not to.
  curl_slist* headerList = curl_slist_append(nullptr, "Expect:");
  std::optional<std::string> contentType;
  bool hasAccept = false;
  for (const auto& header : headers) {
    std::string line = headerLine(header);
    headerList = curl_slist_append(headerList, line.c_str());
    if (strncasecmp(line.c_str(), "Content-Type:", 13) == 0) contentType = line.substr(13);
    if (strncasecmp(line.c_str(), "Accept:", 7) == 0) hasAccept = true;
  }
  // A request that says what it sends asks for the same in return.
  if (!contentType) {
    headerList = curl_slist_append(headerList, "Content-Type:");
  } else if (!hasAccept) {
    headerList = curl_slist_append(headerList, ("Accept:" + *contentType).c_str());
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  proxydetect::useSystemRoots(curl);
  curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  proxydetect::watchAnswers(curl, heads);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (proxy) {
    const auto route = startsWithHttps(url) ? proxydetect::ProxyRoute::Tunnelled : proxydetect::ProxyRoute::Forwarded;
    proxydetect::useProxy(curl, *proxy, route);
  } else {
    // Direct, whatever proxy the environment names.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }

  CURLcode result = curl_easy_perform(curl);
  common::Error error;
  // The URL as log lines may show it.
  const std::string shownUrl = "Post \"" + kelvologging::withoutCredentials(url) + "\": ";
  long proxyStatus = 0;
  if (proxy) curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
  if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  if (proxy && (proxyStatus == 407 || (result == CURLE_OK && answer.status == 407))) {
    // A refused tunnel (https) or a refused forward (http): either way the
    // request never reached the service.
    error = shownUrl + proxydetect::proxyRefusal(heads, *proxy);
    answer = {};
  } else if (result != CURLE_OK) {
    error = shownUrl + proxydetect::failureText(result, errorText);
    answer = {};
  } else if (isRedirect(answer.status) && !heads.location().empty()) {
    error = shownUrl + "redirect to \"" + heads.location() + "\" not followed (status " + std::to_string(answer.status) + ")";
  }
  if (!error) answer.statusLine = heads.status();
  curl_slist_free_all(headerList);
  curl_easy_cleanup(curl);
  return {answer, error};
}

}  // namespace serviceconnector
