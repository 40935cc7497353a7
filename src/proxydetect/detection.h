#pragma once

// Finding the outgoing proxy that this machine is configured to use for the
// session service, and testing whether it demands authentication.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "proxydetect/parsing.h"
#include "proxydetect/proxysettings.h"

namespace proxydetect {

// How long the PAC download and the authentication test may take in all.
inline constexpr std::chrono::seconds pacDownloadTimeLimit{30};
// A script whose loading, or whose FindProxyForURL, runs longer than this
// (a loop that never ends) fails the detection instead of holding the start,
// or a stop, for good.
inline constexpr std::chrono::seconds pacEvaluationTimeLimit{10};
inline constexpr std::chrono::seconds authenticationTestTimeLimit{30};

// The machine's proxy for targetUrl, or none. Reads the sources of the
// platform in order and takes the first that names a proxy: on Windows the
// WinHTTP setting, the PAC script and the fixed proxy of the Internet
// settings; on Linux the HTTPS_PROXY/HTTP_PROXY environment (each name in
// upper case first, as net::proxyVariable reads it; honouring NO_PROXY) and
// the GNOME desktop proxy settings (PAC or fixed); a proxy variable naming a
// kind of proxy we cannot speak (socks4://) is logged and means a direct
// connection. A source whose bypass list (NO_PROXY, ignored hosts,
// ProxyOverride, netsh's Bypass List) names the target names no proxy for
// it; otherwise the record carries the list in Bypass for the other hosts.
// Only a proxy variable's URL brings a user name and password into the
// record; start-up puts the user's own in their place when given.
// The error is a PAC script's failure (see getProxyFromPac).
std::pair<std::optional<ProxySettings>, common::Error> IsProxySetOnMachine(const std::string& targetUrl);

// Where a PAC script may be read from: http and https URLs always; file://
// URLs of this machine only where the platform's settings name such scripts
// (the GNOME desktop does, the Windows Internet settings do not).
enum class PacLocations { Web, WebAndLocalFiles };

// The proxy that the PAC script at pacFile names for targetUrl (its answer
// read by parsePacAnswer, the entry taken by choosePacEntry), or none (no
// script named, DIRECT reached, no entry we can use). A script that cannot be fetched
// or evaluated gives an error, "Failed to parse PAC (...)" or "Failed to
// find proxy entry (...)" with the reason in brackets, on which the program
// ends; the reason may carry the script's or a server's text.
std::pair<std::optional<ProxySettings>, common::Error> getProxyFromPac(const std::string& pacFile,
                                                                       const std::string& targetUrl,
                                                                       PacLocations locations = PacLocations::Web);

// How long each proxy of a PAC answer may take to accept a TCP connection
// before the next entry is tried.
inline constexpr std::chrono::seconds pacEntryConnectTimeLimit{3};

// The proxy of a PAC answer's entries (parsePacAnswer), tried in order: the
// first whose proxy accepts a TCP connection within limit, none when DIRECT
// comes first. When none accepts, the first proxy, so that the start fails
// on it and names it rather than going around the company's proxies. A lone
// entry is taken untried.
std::optional<ProxySettings> choosePacEntry(const std::vector<PacEntry>& entries,
                                            std::chrono::milliseconds limit = pacEntryConnectTimeLimit);

// A PAC script larger than this is not a PAC script.
inline constexpr std::size_t maximumPacScriptSize = 4 * 1024 * 1024;

// How many redirects the PAC download follows (http and https only).
inline constexpr long maximumPacRedirects = 5;

// The body of an http or https URL (whatever the status), fetched directly
// within pacDownloadTimeLimit, after at most maximumPacRedirects redirects.
std::pair<std::string, common::Error> fetchPacScript(const std::string& pacFile);

// The script that a file:// URL names on this machine ("file:///etc/x.pac",
// "file://localhost/etc/x.pac"; percent escapes decoded). A URL naming
// another host, or no file, is an error.
std::pair<std::string, common::Error> readLocalPacFile(const std::string& fileUrl);
bool isFileUrl(std::string_view url);

// What one PAC evaluation may use: the time for each of loading the script
// and calling FindProxyForURL, and the memory of its engine (the largest
// script may take a few times its size to compile).
inline constexpr std::size_t maximumPacMemory = 256 * 1024 * 1024;
struct PacLimits {
  std::chrono::milliseconds time = pacEvaluationTimeLimit;
  std::size_t memory = maximumPacMemory;
};

// FindProxyForURL(url, host) of the script, evaluated with the standard PAC
// functions in an engine of its own. The first error is the script's (it
// does not load), the second the call's; a step that runs out of its time or
// memory fails with that said ("FindProxyForURL ran for more than 10 s").
// An answer that is no text is made one; none (undefined, null) is "".
struct PacEvaluation {
  std::string answer;
  common::Error loadError;
  common::Error callError;
};
PacEvaluation evaluatePac(const std::string& script, const std::string& url, const std::string& host,
                          const PacLimits& limits = {});

// True only when a GET of "https://<targetHost>" through the proxy (plain
// HTTP proxy, no credentials) gets an answer with status 407 from inside the
// tunnel. A refused tunnel, any other status and any error give false.
bool IsProxyAuthenticationRequired(const std::string& targetHost, const ProxySettings& settings);

}  // namespace proxydetect
