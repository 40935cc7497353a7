#pragma once

// UTF-8, the program's text everywhere, to and from the UTF-16 that the
// wide Windows calls take. Windows only.

#include <string>
#include <string_view>

namespace common {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace common
