#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "asio/host_patterns.h"
#include "asio/host_port.h"
#include "asio/proxy_url.h"
#include "kelvologging/kelvologging.h"
#include "proxydetect/detection.h"
#include "proxydetect/parsing.h"

namespace proxydetect {

namespace {

// `gsettings` answers in milliseconds; a hung session bus must not hang
// start-up.
constexpr std::chrono::seconds programTimeLimit{5};

// The program's full path from the absolute folders of PATH. Empty and
// relative entries ("", ".", "bin") would search the working directory,
// where the client keeps its flag files and hand-off file, so they are
// skipped. Empty when there is no such program.
std::string findOnSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  while (!folders.empty()) {
    const auto end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    folders.remove_prefix(end == std::string_view::npos ? folders.size() : end + 1);
    if (!folder.starts_with('/')) continue;
    const std::string candidate = std::string(folder) + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Standard output of a program found by findOnSearchPath, run without a
// shell; empty when it cannot run or takes too long.
std::string runProgram(const std::vector<std::string>& arguments) {
  // Everything the child needs is made before fork: only async-signal-safe
  // calls may follow it in a threaded process.
  const std::string program = findOnSearchPath(arguments.at(0));
  if (program.empty()) return {};
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  pid_t child = fork();
  if (child < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return {};
  }
  if (child == 0) {
    // The client takes its stop signals on a thread of its own, with them
    // blocked everywhere else; the program gets the usual mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(pipeEnds[1], STDOUT_FILENO);
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + programTimeLimit;
  bool finished = false;
  while (!finished) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{pipeEnds[0], POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else {
      finished = true;
    }
  }
  close(pipeEnds[0]);
  if (!finished) {
    kill(child, SIGKILL);
    output.clear();
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return output;
}

// Whether a list of hosts to reach directly names the target URL's host (at
// its port, for an entry that names one).
bool exempts(const net::HostPatterns& direct, const std::string& targetUrl) {
  return direct.matches(urlHost(targetUrl), urlPort(targetUrl));
}

// The conventional variable for the target's scheme, unless no_proxy exempts
// the target host. None: the environment names no proxy for the target, ask
// the desktop. An empty answer: connect directly, because the variable names
// a proxy of a kind we cannot speak (socks4://), which is said in the log.
std::optional<std::optional<ProxySettings>> environmentProxy(const std::string& targetUrl) {
  bool https = targetUrl.starts_with("https://") || targetUrl.starts_with("HTTPS://");
  const net::ProxyVariable proxy = net::proxyVariable(https ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (proxy.value.empty()) return std::nullopt;
  const net::HostPatterns direct = net::HostPatterns::parse(net::proxyVariable("NO_PROXY").value);
  if (exempts(direct, targetUrl)) return std::nullopt;
  if (const std::string scheme = proxyUrlScheme(proxy.value);
      !scheme.empty() && scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    kelvologging::GetLogger().Errorf("The %s proxy named in %s is not supported, connecting directly", scheme,
                                     proxy.name);
    return std::optional<ProxySettings>();
  }
  if (auto found = parseEnvironmentProxy(proxy.value)) return found;
  // Said, or a typo in the variable would pass for a machine without a proxy.
  net::ProxyURL unread;
  if (common::Error why = net::parseProxyVariable(proxy.value, unread)) {
    kelvologging::GetLogger().Errorf("The proxy named in %s cannot be read, it is not used: %s", proxy.name, *why);
  }
  return std::nullopt;
}

std::string gsetting(const std::string& schema, const std::string& key) {
  return runProgram({"gsettings", "get", schema, key});
}

std::optional<ProxySettings> manualDesktopProxy(const std::string& schema, bool secure) {
  std::string host = parseGsettingsString(gsetting(schema, "host"));
  std::string port = parseGsettingsNumber(gsetting(schema, "port"));
  if (host.empty() || port.empty() || port == "0") return std::nullopt;
  ProxySettings settings;
  // The desktop stores an IPv6 address bare; ProxyIp ":" ProxyPort needs it in brackets.
  settings.ProxyIp = net::bracketedHost(host);
  settings.ProxyPort = port;
  settings.Secure = secure;
  return settings;
}

// GNOME's proxy settings: "auto" names a PAC script, "manual" fixed proxies
// per protocol (the https one preferred) with hosts to bypass.
std::pair<std::optional<ProxySettings>, common::Error> desktopProxy(const std::string& targetUrl) {
  const std::string schema = "org.gnome.system.proxy";
  std::string mode = parseGsettingsString(gsetting(schema, "mode"));
  if (mode == "auto") {
    return getProxyFromPac(parseGsettingsString(gsetting(schema, "autoconfig-url")), targetUrl,
                           PacLocations::WebAndLocalFiles);
  }
  if (mode != "manual") return {std::nullopt, common::NoError};
  const net::HostPatterns ignored(parseGsettingsList(gsetting(schema, "ignore-hosts")));
  if (exempts(ignored, targetUrl)) return {std::nullopt, common::NoError};
  if (auto https = manualDesktopProxy(schema + ".https", true)) return {https, common::NoError};
  return {manualDesktopProxy(schema + ".http", false), common::NoError};
}

}  // namespace

std::pair<std::optional<ProxySettings>, common::Error> IsProxySetOnMachine(const std::string& targetUrl) {
  if (auto fromEnvironment = environmentProxy(targetUrl)) return {*fromEnvironment, common::NoError};
  return desktopProxy(targetUrl);
}

}  // namespace proxydetect
