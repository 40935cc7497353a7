#pragma once

// Text that comes from outside the program (service answers, proxy and PAC
// texts, device requests) as it may appear in a log line.

#include <string>
#include <string_view>

namespace kelvologging {

// Appends text with every control character (C0 and DEL) written as an
// escape ("\n", "\r", "\t", else "\xHH"), and C1 controls and the line and
// paragraph separators in UTF-8 as "\uHHHH", so outside text can neither end
// a log line and start a forged one nor drive the console. Other bytes,
// backslashes included, stay as they are.
void appendEscaped(std::string& out, std::string_view text);
std::string escapeControls(std::string_view text);

// The URL without its user information: "http://user:pw@host/pac.js" gives
// "http://host/pac.js". A text without "://" is returned as it is.
std::string withoutCredentials(std::string_view url);

}  // namespace kelvologging
