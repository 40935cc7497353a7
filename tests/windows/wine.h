#pragma once

// The Windows build of the client run under wine: one throwaway wine prefix
// for all tests of a run (made once, headless, under the build folder), the
// .exe started like any program of the tests, and the current user's
// registry at hand.

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/program.h"

namespace winetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Windows build's folder: build/windows beside this build, unless
// VANTREL_WINDOWS_BUILD_DIR names another.
inline fs::path windowsBuild() {
  const char* given = std::getenv("VANTREL_WINDOWS_BUILD_DIR");
  if (given != nullptr && *given != '\0') return given;
  return fs::path(testsupport::buildPath("")).parent_path().parent_path() / "windows";
}

inline fs::path windowsProgram(const std::string& name) { return windowsBuild() / "src" / "client" / name; }

// What every wine process of the tests gets: the prefix, no debug chatter,
// no prompt to install wine's Mono or Gecko, no display.
inline std::map<std::string, std::optional<std::string>> wineEnvironment(const fs::path& prefix) {
  return {{"WINEPREFIX", prefix.string()},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

// The prefix, made on first use. Test processes of one run share it: the
// first one makes it under a lock, the others wait for it.
inline const fs::path& winePrefix() {
  static const fs::path prefix = [] {
    const fs::path path = fs::path(testsupport::buildPath("wine-prefix"));
    const fs::path ready = path.string() + ".ready";
    const int lock = ::open((path.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    if (!fs::exists(ready)) {
      fs::remove_all(path);
      fs::create_directories(path);
      testsupport::Program boot({{"wineboot", "-i"}, "/usr/bin/wineboot", wineEnvironment(path), {}});
      if (boot.Wait(180s) == 0) testsupport::writeFile(ready, "");
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return path;
  }();
  return prefix;
}

inline bool winePrefixReady() { return fs::exists(winePrefix().string() + ".ready"); }

// A Windows program of the build under wine, in `folder`, with more
// environment for the Windows side.
inline std::unique_ptr<testsupport::Program> runWindows(const fs::path& exe, std::vector<std::string> args,
                                                        const fs::path& folder,
                                                        std::map<std::string, std::optional<std::string>> extra = {}) {
  auto environment = wineEnvironment(winePrefix());
  environment.merge(extra);
  args.insert(args.begin(), {"wine", exe.string()});
  return std::make_unique<testsupport::Program>(
      testsupport::Program::Options{args, "/usr/bin/wine", environment, folder});
}

// `wine reg` on the current user's keys; true when it succeeded.
inline bool reg(std::vector<std::string> args) {
  args.insert(args.begin(), {"wine", "reg"});
  testsupport::Program program({args, "/usr/bin/wine", wineEnvironment(winePrefix()), {}});
  return program.Wait(60s) == 0;
}

inline const std::string kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// The Internet settings as a machine without a proxy has them.
inline bool clearInternetSettings() {
  reg({"delete", kInternetSettings, "/v", "ProxyServer", "/f"});
  reg({"delete", kInternetSettings, "/v", "AutoConfigURL", "/f"});
  reg({"delete", kInternetSettings, "/v", "ProxyOverride", "/f"});
  return reg({"add", kInternetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
}

}  // namespace winetest
