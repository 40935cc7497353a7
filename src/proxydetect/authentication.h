#pragma once

// How every libcurl request of ours authenticates to the outgoing proxy,
// and what the proxy's 407 answers said, for the messages the user reads.

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

namespace proxydetect {

// The proxy's authentication on a libcurl handle: nothing goes out before
// the proxy's challenge asks for it. With a user name or password, the
// strongest scheme the proxy offers among Negotiate, NTLM, Digest and Basic
// answers it (Basic only when offered); without, Negotiate with the user's
// own Kerberos credentials (the default ticket cache or KRB5CCNAME; the
// logged-on user on Windows). The credentials reach the proxy byte for byte
// when libcurl decodes them as often as decodes says: twice for a forwarded
// request, once for a CONNECT (see authentication.cpp).
void useProxyAuthentication(CURL* curl, const std::string& user, const std::string& password, bool withCredentials,
                            int decodes = 2);

// The text libcurl decodes back to text, once per round of decoding it does
// (see authentication.cpp).
std::string escapedForCurl(const std::string& text, int rounds = 2);

// The head lines of one transfer as libcurl's header callback hands them,
// proxy answers to CONNECT included: what the last 407 offered, and the last
// status line.
class AnswerHeads {
 public:
  void take(std::string_view line);
  const std::vector<std::string>& proxyAuthenticate() const { return proxyAuthenticate_; }
  // "HTTP/1.1 503 Service Unavailable" without the version: "503 Service Unavailable".
  const std::string& status() const { return status_; }
  const std::string& location() const { return location_; }

 private:
  std::vector<std::string> proxyAuthenticate_;
  std::vector<std::string> collecting_;
  std::string status_;
  std::string location_;
};
// A CURLOPT_HEADERFUNCTION whose CURLOPT_HEADERDATA is an AnswerHeads.
size_t takeHeadLine(char* data, size_t size, size_t count, void* heads);

// What a 407 means to the user: "the outgoing proxy requires credentials
// (407 Proxy Authentication Required): it offered Negotiate, NTLM", or
// "refused the credentials" when some were sent.
std::string proxyRefusal(const std::vector<std::string>& proxyAuthenticate, bool credentialsSent);

}  // namespace proxydetect
