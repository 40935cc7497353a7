#pragma once

// How every libcurl request of ours authenticates to the outgoing proxy,
// and what the proxy's 407 answers said, for the messages the user reads.

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "proxydetect/curl_proxy.h"

namespace proxydetect {

// The proxy's authentication on a libcurl handle: nothing goes out before
// the proxy's challenge asks for it. With a user name or password, the
// strongest scheme the proxy offers among Negotiate, NTLM, Digest and Basic
// answers it (Basic only when offered); without, Negotiate with the user's
// own Kerberos credentials (the default ticket cache or KRB5CCNAME; on
// Windows the logged-on user, for NTLM too). The credentials reach the proxy byte for byte
// when libcurl decodes them as often as decodes says: twice for a forwarded
// request, once for a CONNECT (see authentication.cpp).
void useProxyAuthentication(CURL* curl, const std::string& user, const std::string& password, bool withCredentials,
                            int decodes = 2);

// The text libcurl decodes back to text, once per round of decoding it does
// (see authentication.cpp).
std::string escapedForCurl(const std::string& text, int rounds = 2);

// The head lines of one transfer as libcurl's header callback hands them,
// proxy answers to CONNECT included: what the last 407 offered, and the last
// status line. From libcurl's trace: whether a Proxy-Authorization went out,
// and why no Negotiate token could be made.
class AnswerHeads {
 public:
  void take(std::string_view line);
  void takeTrace(curl_infotype type, std::string_view text);
  const std::vector<std::string>& proxyAuthenticate() const { return proxyAuthenticate_; }
  bool sentProxyAuthorization() const { return sentProxyAuthorization_; }
  // "gss_init_sec_context() failed: Ticket expired" (GSS-API), or SSPI's
  // "InitializeSecurityContext failed: ..."; empty when none failed.
  const std::string& negotiateFailure() const { return negotiateFailure_; }
  // "HTTP/1.1 503 Service Unavailable" without the version: "503 Service Unavailable".
  const std::string& status() const { return status_; }
  const std::string& location() const { return location_; }

 private:
  std::vector<std::string> proxyAuthenticate_;
  std::vector<std::string> collecting_;
  std::string status_;
  std::string location_;
  std::string negotiateFailure_;
  bool sentProxyAuthorization_ = false;
};
// A CURLOPT_HEADERFUNCTION whose CURLOPT_HEADERDATA is an AnswerHeads.
size_t takeHeadLine(char* data, size_t size, size_t count, void* heads);
// Feeds a transfer's head lines and trace into heads, which outlives it.
void watchAnswers(CURL* curl, AnswerHeads& heads);

// What a 407 means to the user: "the outgoing proxy requires credentials
// (407 Proxy Authentication Required): it offered Negotiate, NTLM", or
// "refused the credentials" when some were sent.
std::string proxyRefusal(const std::vector<std::string>& proxyAuthenticate, bool credentialsSent);
// The same from a whole transfer through the proxy: credentials
// count as sent when a Kerberos token went out too, and a Negotiate offer
// that found no ticket says so: "...: it offered Negotiate; no Kerberos
// ticket for HTTP/proxy.corp.example (gss_init_sec_context() failed: ...)".
std::string proxyRefusal(const AnswerHeads& heads, const CurlProxy& proxy);

}  // namespace proxydetect
