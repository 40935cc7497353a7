/*
 * Turns the address of a PAC script into the proxy it names for one URL. getProxyFromPac gets the
 * script's text from disk or through fetchPacScript, has evaluatePac run it, and passes the parsed
 * answer to choosePacEntry, which may dial the named proxies before settling on one. An error at
 * any of the first steps ends the chain with its reason in brackets, while a proxy that refuses
 * connections is no error here: it is logged and the next entry tried. Each curl handle lives
 * within a single function, so calls share no connection or setting through it.
 */
#include <curl/curl.h>

#include "kelvologging/kelvologging.h"
#include "kelvologging/outside_text.h"
#include "proxydetect/curl_proxy.h"
#include "proxydetect/detection.h"
#include "proxydetect/parsing.h"
#include "proxydetect/system_roots.h"

namespace proxydetect {

namespace {

// libcurl takes a return value other than the byte count it offered as a failed write and ends the
// transfer. An oversized script is therefore an error, not a truncated text that might still
// parse. The test comes before the append: a body of exactly 4194304 bytes passes, and one byte
// more fails.
size_t collect(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  if (body.size() + size * count > maximumPacScriptSize) return 0;
  body.append(data, size * count);
  return size * count;
}

// The failure as the caller reports it: what failed, then why. The detail
// comes from outside (URLs, server and script texts): escape it for any
// log or console.
std::pair<std::optional<ProxySettings>, common::Error> failure(const std::string& what, const std::string& detail) {
  return {std::nullopt, what + " (" + detail + ")"};
}

// Whether the proxy takes a TCP connection within limit, looked up and
// dialled as libcurl dials it for the traffic, not through any proxy.
bool acceptsConnection(const ProxySettings& proxy, std::chrono::milliseconds limit) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const std::string url = "http://" + proxy.ProxyIp + ":" + proxy.ProxyPort;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The transfer ends once the connection stands, with no request sent. As the URL is plain http,
  // that means TCP alone: a proxy of another kind passes too, and its protocol and authentication
  // remain untested.
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // This limit covers the name lookup as well as the dialling. A limit of 0 would not mean "at
  // once": libcurl then uses its own, much longer default.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return result == CURLE_OK;
}

}  // namespace

std::optional<ProxySettings> choosePacEntry(const std::vector<PacEntry>& entries, std::chrono::milliseconds limit) {
  // Dialling a lone entry could not change the outcome, since a proxy that accepts nothing would
  // be returned by the last line anyway. Skipping it saves up to the whole limit.
  if (entries.size() == 1) return entries.front();
  for (const PacEntry& entry : entries) {
    // An entry without a value is DIRECT; it is tested first because the probe dereferences the
    // entry. For "A, DIRECT, B" with A down, the walk waits up to 3 s for A, then returns none,
    // and B is not dialled.
    if (!entry || acceptsConnection(*entry, limit)) return entry;
    kelvologging::GetLogger().Infof("The PAC answer's proxy %s does not accept connections, trying the next entry",
                                    kelvologging::escapeControls(entry->ProxyIp + ":" + entry->ProxyPort));
  }
  // front() of an empty vector is undefined, so this check must precede it. Past it, the first
  // entry is sure to be a proxy, because a DIRECT would have returned from the loop. Getting here
  // with four silent proxies can take 4 x 3 = 12 s.
  if (entries.empty()) return std::nullopt;
  return entries.front();
}

std::pair<std::string, common::Error> fetchPacScript(const std::string& pacFile) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {"", "cannot create an HTTP client"};
  std::string body;
  // Starts empty so that failureText can tell when libcurl wrote no message and use the words for
  // the code instead. The array is ours, so it can still be read after the handle is gone.
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, pacFile.c_str());
  proxydetect::useSystemRoots(curl);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Servers move their scripts (http to https, load balancers); a bounded
  // number of web redirects is followed, never to another scheme.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, maximumPacRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty string, unlike an unset option, also stops libcurl from taking a proxy from the
  // environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, redirects included, so a server that trickles bytes cannot stretch
  // it: 30 s becomes 30000 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(pacDownloadTimeLimit.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) {
    std::string error = "Get \"" + kelvologging::withoutCredentials(pacFile) +
                        "\": " + failureText(result, errorText);
    // Whatever part of the body had arrived is dropped, so half a script is not evaluated.
    return {"", error};
  }
  return {body, common::NoError};
}

std::pair<std::optional<ProxySettings>, common::Error> getProxyFromPac(const std::string& pacFile,
                                                                       const std::string& targetUrl,
                                                                       PacLocations locations) {
  if (pacFile.empty()) return {std::nullopt, common::NoError};
  const bool localFile = locations == PacLocations::WebAndLocalFiles && isFileUrl(pacFile);
  auto [script, fetchError] = localFile ? readLocalPacFile(pacFile) : fetchPacScript(pacFile);
  if (fetchError) return failure("Failed to parse PAC", *fetchError);
  const PacEvaluation evaluation = evaluatePac(script, targetUrl, urlHost(targetUrl));
  // Load errors are tested first and share their prefix with download errors; the other prefix is
  // kept for a script that loaded but whose FindProxyForURL gave no usable result.
  if (evaluation.loadError) return failure("Failed to parse PAC", *evaluation.loadError);
  if (evaluation.callError) return failure("Failed to find proxy entry", *evaluation.callError);
  return {choosePacEntry(parsePacAnswer(evaluation.answer)), common::NoError};
}

}  // namespace proxydetect
