#include <unistd.h>

#include "proxydetect/proxy_tunnel.h"

namespace proxydetect {

void closeTunnelSocket(curl_socket_t socket) { ::close(socket); }

}  // namespace proxydetect
