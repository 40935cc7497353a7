#include <curl/curl.h>

#include "proxydetect/single_sign_on.h"

namespace proxydetect {

// Through SSPI both Negotiate and NTLM answer as the logged-on user.
unsigned long singleSignOnSchemes() { return CURLAUTH_NEGOTIATE | CURLAUTH_NTLM; }

}  // namespace proxydetect
