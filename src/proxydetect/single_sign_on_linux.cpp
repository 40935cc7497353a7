#include <curl/curl.h>

#include "proxydetect/single_sign_on.h"

namespace proxydetect {

// Negotiate through GSS-API takes the Kerberos ticket of the default cache
// (or KRB5CCNAME); NTLM would go out with an empty user, so it waits for
// credentials.
unsigned long singleSignOnSchemes() { return CURLAUTH_NEGOTIATE; }

}  // namespace proxydetect
