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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "asio/descriptors.h"
#include "bridgeproxy/http_server.h"
#include "bridgeproxy/proxy_server.h"
#include "kelvologging/kelvologging.h"

namespace {
constexpr const char* kArguments =
    "--listen 127.0.0.1:PORT [-v] [--threads N] [--head-time MS] [--idle-time MS] [--allow-hosts LIST] "
    "[--deny-hosts LIST]";

struct Options {
  std::string listen;
  bool verbose = false;
  int threads = 0;
  bridgeproxy::ConnectionDeadlines deadlines;
  std::string allow;
  std::string deny;
};

// The options that take a value, the next argument.
struct ValueOption {
  std::string_view name;
  void (*set)(Options&, const char* value);
};
constexpr ValueOption kValueOptions[] = {
    {"--listen", [](Options& o, const char* v) { o.listen = v; }},
    {"--threads", [](Options& o, const char* v) { o.threads = std::atoi(v); }},
    {"--head-time", [](Options& o, const char* v) { o.deadlines.head = std::chrono::milliseconds(std::atol(v)); }},
    {"--idle-time", [](Options& o, const char* v) { o.deadlines.idle = std::chrono::milliseconds(std::atol(v)); }},
    {"--allow-hosts", [](Options& o, const char* v) { o.allow = v; }},
    {"--deny-hosts", [](Options& o, const char* v) { o.deny = v; }},
};

// False on an unknown argument, an option without its value, or no --listen.
bool parseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-v" || argument == "--verbose") {
      options.verbose = true;
      continue;
    }
    auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                               [&](const ValueOption& known) { return known.name == argument; });
    if (option == std::end(kValueOptions) || i + 1 >= argc) return false;
    option->set(options, argv[++i]);
  }
  return !options.listen.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArguments(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], kArguments);
    return 2;
  }

  net::raiseDescriptorLimit();
  auto proxy = bridgeproxy::NewProxyHttpServer();
  if (auto error = proxy->access.read(options.allow, options.deny)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }
  if (options.verbose) {
    proxy->Verbose = true;
    proxy->Logger = &kelvologging::GetLogger();
  }
  bridgeproxy::HttpServer server(*proxy, options.threads, options.deadlines);
  if (auto error = server.Listen(options.listen)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  std::string host = options.listen.substr(0, options.listen.rfind(':'));
  std::printf("listening on %s:%u\n", host.c_str(), static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  if (auto error = server.Serve()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  return 0;
}
