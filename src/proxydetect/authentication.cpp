#include "proxydetect/authentication.h"

#include <strings.h>

#include "kelvologging/outside_text.h"
#include "proxydetect/curl_proxy.h"
#include "proxydetect/detection.h"
#include "proxydetect/single_sign_on.h"
#include "proxydetect/system_roots.h"
#include "proxydialer/authentication.h"

namespace proxydetect {

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool startsWithName(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// The schemes we answer, strongest first, as libcurl's any-auth picks them.
constexpr const char* spokenSchemes[] = {"Negotiate", "NTLM", "Digest", "Basic"};

// How libcurl's trace begins a failed step of making a Negotiate token: the
// GSS-API call (Linux) or the SSPI ones (Windows).
constexpr std::string_view negotiateSteps[] = {"gss_", "InitializeSecurityContext", "AcquireCredentialsHandle"};

// libcurl says why Kerberos failed only in its trace (CURLOPT_VERBOSE), and
// a request head leaves only through it; nothing else of the trace is kept.
int takeTraceText(CURL*, curl_infotype type, char* data, size_t size, void* heads) {
  static_cast<AnswerHeads*>(heads)->takeTrace(type, std::string_view(data, size));
  return 0;
}

}  // namespace

// libcurl URL-decodes the proxy user name and password it is given ("%41"
// would become "A", "%00" fails the request), and libcurl 7.88 keeps the
// decoded text for the next request of the transfer and decodes it again: a
// forwarded request that answers a challenge is decoded twice, a CONNECT
// whose rounds stay on one request once. Encoded as often, they reach the
// proxy byte for byte (checked against squid's Basic and Digest).
std::string escapedForCurl(const std::string& text, int rounds) {
  std::string result = text;
  for (int round = 0; round < rounds; ++round) {
    char* escaped = curl_easy_escape(nullptr, result.data(), static_cast<int>(result.size()));
    if (escaped == nullptr) return text;
    result = escaped;
    curl_free(escaped);
  }
  return result;
}

void useProxyAuthentication(CURL* curl, const std::string& user, const std::string& password, bool withCredentials,
                            int decodes) {
  // libcurl authenticates to a proxy only with a user name set; an empty one
  // makes Negotiate (and NTLM through SSPI) take the user's own credentials.
  // libcurl copies both.
  curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, withCredentials ? escapedForCurl(user, decodes).c_str() : "");
  curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, withCredentials ? escapedForCurl(password, decodes).c_str() : "");
  // More than one scheme makes libcurl wait for the challenge and answer the
  // strongest offered one; Basic is never sent unasked then. A lone
  // Negotiate waits for the challenge too.
  const unsigned long schemes =
      withCredentials ? (CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_DIGEST | CURLAUTH_BASIC) : singleSignOnSchemes();
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH, schemes);
}

void AnswerHeads::take(std::string_view line) {
  line = trimmed(line);
  if (startsWithName(line, "HTTP/")) {
    auto blank = line.find(' ');
    status_ = blank == std::string_view::npos ? std::string() : std::string(trimmed(line.substr(blank + 1)));
    collecting_.clear();
    location_.clear();
  } else if (startsWithName(line, "Proxy-Authenticate:")) {
    collecting_.emplace_back(trimmed(line.substr(19)));
  } else if (startsWithName(line, "Location:")) {
    location_ = std::string(trimmed(line.substr(9)));
  } else if (line.empty() && status_.starts_with("407")) {
    proxyAuthenticate_ = collecting_;  // the head ended: its challenges are the proxy's last word
  }
}

void AnswerHeads::takeTrace(curl_infotype type, std::string_view text) {
  if (type == CURLINFO_HEADER_OUT) {
    // One call per request head; the value is a credential and stays here.
    for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      sentProxyAuthorization_ |= startsWithName(text.substr(at + 1), "Proxy-Authorization:");
    }
  } else if (type == CURLINFO_TEXT && negotiateFailure_.empty()) {
    for (std::string_view step : negotiateSteps) {
      if (!text.starts_with(step)) continue;
      // The local library's words, yet they may quote what a KDC sent.
      constexpr std::size_t shown = 240;
      text = trimmed(text.substr(0, shown));
      while (text.ends_with('.')) text.remove_suffix(1);
      negotiateFailure_ = kelvologging::escapeControls(text);
    }
  }
}

size_t takeHeadLine(char* data, size_t size, size_t count, void* heads) {
  static_cast<AnswerHeads*>(heads)->take(std::string_view(data, size * count));
  return size * count;
}

void watchAnswers(CURL* curl, AnswerHeads& heads) {
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, takeHeadLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &heads);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, takeTraceText);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &heads);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}

std::string proxyRefusal(const std::vector<std::string>& proxyAuthenticate, bool credentialsSent) {
  std::string text = credentialsSent ? "the outgoing proxy refused the credentials (407 Proxy Authentication Required)"
                                     : "the outgoing proxy requires credentials (407 Proxy Authentication Required)";
  auto challenges = proxydialer::parseChallenges(proxyAuthenticate);
  if (challenges.empty()) return text + ": it offered no authentication scheme";
  std::string offered;
  bool spoken = false;
  for (const auto& challenge : challenges) {
    if (offered.find(challenge.scheme) != std::string::npos) continue;
    if (!offered.empty()) offered += ", ";
    offered += challenge.scheme;
    for (const char* scheme : spokenSchemes) spoken |= strcasecmp(scheme, challenge.scheme.c_str()) == 0;
  }
  text += ": it offered " + kelvologging::escapeControls(offered);
  if (!spoken) text += ", none of Negotiate, NTLM, Digest, Basic";
  return text;
}

std::string proxyRefusal(const AnswerHeads& heads, const CurlProxy& proxy) {
  std::string text = proxyRefusal(heads.proxyAuthenticate(), proxy.withCredentials || heads.sentProxyAuthorization());
  const bool negotiateOffered = proxydialer::offers(proxydialer::parseChallenges(heads.proxyAuthenticate()), "Negotiate");
  // No token went out, or the library said why it could make none. SSPI
  // may fail without a word.
  if (negotiateOffered && (!heads.negotiateFailure().empty() || !heads.sentProxyAuthorization())) {
    // Kerberos names the proxy's service by the host name the proxy was given as.
    std::string_view host = proxy.hostPort;
    host = host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.rfind(':'));
    if (host.size() > 1 && host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    text += "; no Kerberos ticket for HTTP/" + kelvologging::escapeControls(host);
    if (!heads.negotiateFailure().empty()) text += " (" + heads.negotiateFailure() + ")";
  }
  return text;
}

bool IsProxyAuthenticationRequired(const std::string& targetHost, const ProxySettings& settings) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const std::string url = "https://" + targetHost;
  const std::string hostHeader = "Host: " + targetHost;
  curl_slist* headers = curl_slist_append(nullptr, hostHeader.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  proxydetect::useSystemRoots(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The test is whether the proxy still asks once answered as every other
  // request of ours answers it: with the user's credentials or Kerberos.
  useProxy(curl, CurlProxy::of(settings), ProxyRoute::Tunnelled);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(authenticationTestTimeLimit.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);

  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A 407 that refuses the tunnel fails the transfer; only an answer to the
  // GET itself counts.
  return result == CURLE_OK && status == 407;
}

}  // namespace proxydetect
