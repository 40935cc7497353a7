// The Windows build's PAC engine under wine gives the answers the Linux
// build gives: the standard functions' cases, the scripts of the Linux PAC
// tests, and the bounds of hostile scripts. pac-evaluate.exe runs the
// client's engine on one script.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "proxydetect/detection.h"
#include "proxydetect/pac_function_cases.h"
#include "support/temp_dir.h"
#include "windows/wine.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The outcome as pac-evaluate.exe writes it.
std::string onLinux(const std::string& script, const std::string& url, const std::string& host) {
  const auto evaluation = proxydetect::evaluatePac(script, url, host);
  if (evaluation.loadError) return "load error\n" + *evaluation.loadError;
  if (evaluation.callError) return "call error\n" + *evaluation.callError;
  return "answer\n" + evaluation.answer;
}

std::string underWine(const std::string& script, const std::string& url, const std::string& host) {
  testsupport::TempDir folder;
  testsupport::writeFile(folder / "script.pac", script);
  const fs::path tool = winetest::windowsBuild() / "tests" / "windows" / "programs" / "pac-evaluate.exe";
  auto run = winetest::runWindows(tool, {"script.pac", url, host, "outcome.txt"}, folder.path());
  const auto status = run->Wait(120s);
  if (status != 0) return "pac-evaluate ended with " + (status ? std::to_string(*status) : "no status") + ": " + run->Stderr();
  return testsupport::readFile(folder / "outcome.txt");
}

TEST(PacEngineUnderWine, AnswersAsOnLinux) {
  ASSERT_TRUE(fs::exists(winetest::windowsBuild() / "tests" / "windows" / "programs" / "pac-evaluate.exe"))
      << "build it with scripts/build-windows.sh";
  ASSERT_TRUE(winetest::winePrefixReady()) << "wineboot failed";
  const std::string standard = R"(
    function FindProxyForURL(url, host) {
      if (isPlainHostName(host)) return "DIRECT";
      if (dnsDomainIs(host, ".example.com") && shExpMatch(url, "https://*")) return "PROXY pac.corp:3128";
      if (isInNet(host, "127.0.0.0", "255.0.0.0")) return "PROXY loop.corp:1";
      return "DIRECT";
    })";
  struct Case {
    std::string what, script, url, host;
  };
  const Case cases[] = {
      {"the PAC functions", pactest::allCasesScript(), "http://www.example.com/", "www.example.com"},
      {"a domain over https", standard, "https://svc.example.com/x", "svc.example.com"},
      {"a plain host name", standard, "http://intranet/", "intranet"},
      {"a loopback address", standard, "http://127.0.0.1/", "127.0.0.1"},
      {"no text", "function FindProxyForURL(u, h) { return null; }", "http://a/", "a"},
      {"a number", "function FindProxyForURL(u, h) { return 42; }", "http://a/", "a"},
      {"a broken script", "function FindProxyForURL(url, host) { return", "http://a/", "a"},
      {"no function", "var nothing = 1;", "http://a/", "a"},
      {"a throw", "function FindProxyForURL(u, h) { throw 'no'; }", "http://a/", "a"},
      {"deep nesting", std::string(100000, '(') + "1" + std::string(100000, ')'), "http://a/", "a"},
      {"a deep pattern", "var r = new RegExp('" + std::string(50000, '(') + "a" + std::string(50000, ')') + "');",
       "http://a/", "a"},
      {"deep native calls", "var o = {}; o.toString = function () { return String(o); }; String(o);", "http://a/", "a"},
      {"endless growth", "var s = 'x'; for (;;) s += s;", "http://a/", "a"},
      {"an endless loop", "function FindProxyForURL(u, h) { for (;;) {} }", "http://a/", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = onLinux(c.script, c.url, c.host);
    EXPECT_EQ(underWine(c.script, c.url, c.host), expected);
    if (c.what == "the PAC functions") {
      EXPECT_EQ(expected, "answer\n" + pactest::allCasesAnswer());
    }
  }
}

}  // namespace
