#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "proxydetect/detection.h"
#include "proxydetect/parsing.h"

namespace proxydetect {

namespace {

// `gsettings` answers in milliseconds; a hung session bus must not hang
// start-up.
constexpr std::chrono::seconds programTimeLimit{5};

// Standard output of a program found on the search path, run without a
// shell; empty when it cannot run or takes too long.
std::string runProgram(const std::vector<std::string>& arguments) {
  // Everything the child needs is made before fork: only async-signal-safe
  // calls may follow it in a threaded process.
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
    dup2(pipeEnds[1], STDOUT_FILENO);
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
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

std::string environment(const char* lowerName, const char* upperName) {
  if (const char* value = std::getenv(lowerName); value != nullptr && *value != '\0') return value;
  if (const char* value = std::getenv(upperName); value != nullptr && *value != '\0') return value;
  return {};
}

// The conventional variables for the target's scheme, unless no_proxy
// exempts the target host.
std::optional<ProxySettings> environmentProxy(const std::string& targetUrl) {
  bool https = targetUrl.starts_with("https://") || targetUrl.starts_with("HTTPS://");
  std::string value = https ? environment("https_proxy", "HTTPS_PROXY") : environment("http_proxy", "HTTP_PROXY");
  if (value.empty()) return std::nullopt;
  if (isExcludedHost(urlHost(targetUrl), splitNoProxy(environment("no_proxy", "NO_PROXY")))) return std::nullopt;
  return parseEnvironmentProxy(value);
}

std::string gsetting(const std::string& schema, const std::string& key) {
  return runProgram({"gsettings", "get", schema, key});
}

std::optional<ProxySettings> manualDesktopProxy(const std::string& schema, bool secure) {
  std::string host = parseGsettingsString(gsetting(schema, "host"));
  std::string port = parseGsettingsNumber(gsetting(schema, "port"));
  if (host.empty() || port.empty() || port == "0") return std::nullopt;
  ProxySettings settings;
  settings.ProxyIp = host;
  settings.ProxyPort = port;
  settings.Secure = secure;
  return settings;
}

// GNOME's proxy settings: "auto" names a PAC script, "manual" fixed proxies
// per protocol (the https one preferred) with hosts to bypass.
std::optional<ProxySettings> desktopProxy(const std::string& targetUrl) {
  const std::string schema = "org.gnome.system.proxy";
  std::string mode = parseGsettingsString(gsetting(schema, "mode"));
  if (mode == "auto") {
    return getProxyFromPac(parseGsettingsString(gsetting(schema, "autoconfig-url")), targetUrl);
  }
  if (mode != "manual") return std::nullopt;
  if (isExcludedHost(urlHost(targetUrl), parseGsettingsList(gsetting(schema, "ignore-hosts")))) return std::nullopt;
  if (auto https = manualDesktopProxy(schema + ".https", true)) return https;
  return manualDesktopProxy(schema + ".http", false);
}

}  // namespace

std::optional<ProxySettings> IsProxySetOnMachine(const std::string& targetUrl) {
  if (auto found = environmentProxy(targetUrl)) return found;
  return desktopProxy(targetUrl);
}

}  // namespace proxydetect
