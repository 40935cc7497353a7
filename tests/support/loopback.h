#pragma once

// Loopback helpers for tests: free ports and a plain HTTP request with
// libcurl (no proxy from the environment, bounded time).

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace testsupport {

// A port on 127.0.0.1 that no other test process on this machine is handed
// while this one lives. It lies below the kernel's ephemeral range, so no
// outgoing connection takes it as its source port, and a lock file per port
// in a shared folder (held until the process ends) keeps other test
// processes, from any checkout, off it. It was bindable when handed out.
inline int freePort() {
  static std::mutex handing;
  static int next = 0;
  std::lock_guard hold(handing);
  int ephemeralLow = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(range);
  }
  const int low = 10000;
  const int count = ephemeralLow - low;
  if (count <= 0) return 0;
  const char* folder = "/tmp/vantrel-test-ports";
  ::mkdir(folder, 0777);
  ::chmod(folder, 01777);
  // Start where the process id points, so parallel processes rarely try the same locks.
  if (next == 0) next = static_cast<int>(::getpid() * 7919L % count);
  for (int tried = 0; tried < count; ++tried) {
    const int port = low + (next++ % count);
    const std::string lockPath = std::string(folder) + "/" + std::to_string(port);
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bindable = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bindable) return port;  // the lock stays held: it ends with the process
    ::close(lock);
  }
  return 0;
}

// True when something accepts TCP connections on 127.0.0.1 and the port.
inline bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
};

// One request straight to the URL, within the limit (10 s unless given).
inline HttpAnswer httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                              long timeoutMs = 10000) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace testsupport
