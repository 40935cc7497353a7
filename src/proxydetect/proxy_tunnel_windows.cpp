#include <winsock2.h>

#include "proxydetect/proxy_tunnel.h"

namespace proxydetect {

void closeTunnelSocket(curl_socket_t socket) { ::closesocket(socket); }

}  // namespace proxydetect
