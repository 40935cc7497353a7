#include <winsock2.h>

#include "asio/listen_address_use.h"

namespace net {

std::error_code setListenAddressUse(std::intptr_t nativeSocket) {
  const BOOL enable = TRUE;
  if (::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&enable),
                   sizeof enable) != 0)
    return std::error_code(::WSAGetLastError(), std::system_category());
  return {};
}

void keepFromChildren(std::intptr_t nativeSocket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(nativeSocket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace net
