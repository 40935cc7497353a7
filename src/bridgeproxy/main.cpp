// vantrel-bridgeproxy: the bridging proxy on its own, for tests and
// benchmarks, until the launcher serves it inside the client.
//
//   vantrel-bridgeproxy --listen 127.0.0.1:PORT [-v] [--threads N]
//                       [--head-time MS] [--idle-time MS]
//                       [--allow-hosts LIST] [--deny-hosts LIST]
//
// PORT 0 picks a free port. Once listening it prints "listening on
// ADDRESS:PORT" on standard output. -v logs every request (Verbose with the
// program logger). --threads N serves on N event loops of its own (default:
// the program's loops, one per core up to eight). --head-time and
// --idle-time shorten the device connections' deadlines (the defaults are
// minutes), so tests need not wait for them. --allow-hosts and --deny-hosts
// are the client's access lists.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asio/descriptors.h"
#include "bridgeproxy/http_server.h"
#include "bridgeproxy/proxy_server.h"
#include "kelvologging/kelvologging.h"

namespace {
constexpr const char* kArguments =
    "--listen 127.0.0.1:PORT [-v] [--threads N] [--head-time MS] [--idle-time MS] [--allow-hosts LIST] "
    "[--deny-hosts LIST]";
}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  bool verbose = false;
  int threads = 0;
  bridgeproxy::ConnectionDeadlines deadlines;
  std::string allow;
  std::string deny;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      listen = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--head-time") == 0 && i + 1 < argc) {
      deadlines.head = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--idle-time") == 0 && i + 1 < argc) {
      deadlines.idle = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--allow-hosts") == 0 && i + 1 < argc) {
      allow = argv[++i];
    } else if (std::strcmp(argv[i], "--deny-hosts") == 0 && i + 1 < argc) {
      deny = argv[++i];
    } else if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s %s\n", argv[0], kArguments);
      return 2;
    }
  }
  if (listen.empty()) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], kArguments);
    return 2;
  }

  net::raiseDescriptorLimit();
  auto proxy = bridgeproxy::NewProxyHttpServer();
  if (auto error = proxy->access.read(allow, deny)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }
  if (verbose) {
    proxy->Verbose = true;
    proxy->Logger = &kelvologging::GetLogger();
  }
  bridgeproxy::HttpServer server(*proxy, threads, deadlines);
  if (auto error = server.Listen(listen)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  std::string host = listen.substr(0, listen.rfind(':'));
  std::printf("listening on %s:%u\n", host.c_str(), static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  if (auto error = server.Serve()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  return 0;
}
