#pragma once

// The proxy schemes that answer with the user's own credentials when none
// are given: the ones this platform's libcurl can take from the login.

namespace proxydetect {

// A CURLAUTH_ bit mask.
unsigned long singleSignOnSchemes();

}  // namespace proxydetect
