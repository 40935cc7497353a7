#pragma once

// The few socket calls the relay through an https proxy's TLS needs, one
// body per platform (socket_pair_linux.cpp, socket_pair_windows.cpp).

#include <curl/curl.h>

#include <cstddef>

namespace proxydetect {

// Two connected TCP sockets on 127.0.0.1; relayEnd non-blocking.
bool loopbackPair(curl_socket_t& callerEnd, curl_socket_t& relayEnd);

void closeTunnelSocket(curl_socket_t socket);

// Bytes moved; 0 for "would block"; -1 for the end (closed or failed).
long sendSome(curl_socket_t socket, const char* data, std::size_t size);
long receiveSome(curl_socket_t socket, char* data, std::size_t size);

// Waits until one of the asked events may have come.
void waitFor(curl_socket_t proxy, bool proxyReadable, bool proxyWritable, curl_socket_t local, bool localReadable,
             bool localWritable);

}  // namespace proxydetect
