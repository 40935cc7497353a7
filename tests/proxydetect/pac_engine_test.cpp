// The PAC engine itself: the standard functions as scripts call them, the
// answers it makes text of, and the bounds that a hostile script meets.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "proxydetect/detection.h"
#include "proxydetect/pac_function_cases.h"
#include "support/hanging_lookup.h"

namespace {

using namespace std::chrono_literals;
using proxydetect::evaluatePac;
using proxydetect::PacLimits;

std::string answerOf(const std::string& expression) {
  const std::string script = std::string(pactest::casePrelude) +
                             "function FindProxyForURL(url, host) { return String(" + expression + "); }";
  const auto evaluation = evaluatePac(script, "http://www.example.com/", "www.example.com");
  EXPECT_EQ(evaluation.loadError, common::NoError) << expression;
  EXPECT_EQ(evaluation.callError, common::NoError) << expression;
  return evaluation.answer;
}

TEST(PacFunctions, AnswerAsTheirDefinitionsSay) {
  for (const auto& c : pactest::pacFunctionCases) EXPECT_EQ(answerOf(c.expression), c.answer) << c.expression;
  // The same cases in one script, as the Windows test runs them.
  const auto all = evaluatePac(pactest::allCasesScript(), "http://www.example.com/", "www.example.com");
  EXPECT_EQ(all.answer, pactest::allCasesAnswer()) << all.loadError.value_or("") << all.callError.value_or("");
}

TEST(PacFunctions, ScriptsCannotChangeWhatTheOthersUse) {
  // isInNet resolves through the engine's own dnsResolve, whatever the
  // script names so.
  const auto evaluation = evaluatePac(
      "dnsResolve = function () { return '10.0.0.1'; };"
      "function FindProxyForURL(u, h) { return String(isInNet('localhost', '127.0.0.0', '255.0.0.0')); }",
      "http://a/", "a");
  EXPECT_EQ(evaluation.answer, "true");
}

TEST(EvaluatePac, AnswersThatAreNoTextAreMadeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"return 'PROXY p:1';", "PROXY p:1"}, {"", ""}, {"return null;", ""}, {"return 42;", "42"},
      {"return { toString: function () { return 'PROXY o:2'; } };", "PROXY o:2"},
  };
  for (const auto& [body, answer] : cases) {
    const auto evaluation = evaluatePac("function FindProxyForURL(url, host) { " + body + " }", "http://a/", "a");
    EXPECT_EQ(evaluation.callError, common::NoError) << body;
    EXPECT_EQ(evaluation.answer, answer) << body;
  }
  EXPECT_EQ(evaluatePac("var FindProxyForURL = 1;", "http://a/", "a").callError,
            "the script defines no function FindProxyForURL");
}

// Each engine is its own: what one script leaves behind, the next does not see.
TEST(EvaluatePac, EveryEvaluationStartsAfresh) {
  EXPECT_EQ(evaluatePac("var kept = 'PROXY k:1'; function FindProxyForURL() { return kept; }", "http://a/", "a").answer,
            "PROXY k:1");
  EXPECT_EQ(evaluatePac("function FindProxyForURL() { return typeof kept; }", "http://a/", "a").answer, "undefined");
}

// A script is outside input: it ends at its bounds with that said, whether
// it loops, grows without end, nests deeper than the engine goes, or hides
// its loop in its error's text. The bounds here are small so the cases stay
// quick; the time waited is bounded well above them.
TEST(EvaluatePac, HostileScriptsEndAtTheirBounds) {
  const PacLimits limits{300ms, 16u << 20};
  struct Case {
    std::string script;
    std::string loadError;
    std::string callError;
  };
  const Case cases[] = {
      {"for (;;) {}", "the script ran for more than 300 ms", ""},
      {"function FindProxyForURL(u, h) { for (;;) {} }", "", "FindProxyForURL ran for more than 300 ms"},
      {"function FindProxyForURL(u, h) { for (;;) { try { for (;;) {} } catch (e) {} } }", "",
       "FindProxyForURL ran for more than 300 ms"},
      {"function FindProxyForURL(u, h) { throw { toString: function () { for (;;) {} } }; }", "",
       "FindProxyForURL ran for more than 300 ms"},
      {"var s = 'x'; for (;;) s += s;", "the script needed more than 16 MiB", ""},
      {"function FindProxyForURL(u, h) { var all = [], s = 'x'; for (;;) all.push(s += s + all.length); }",
       "", "FindProxyForURL needed more than 16 MiB"},
      // Long instructions between the engine's checks: the wait ends anyway.
      {"var s = new Array(1 << 18).join('x'); function FindProxyForURL(u, h) { for (;;) s.indexOf('y'); }", "",
       "FindProxyForURL ran for more than 300 ms"},
      {std::string(100000, '(') + "1" + std::string(100000, ')'), "RangeError", ""},
      {"var r = new RegExp('" + std::string(50000, '(') + "a" + std::string(50000, ')') + "');", "RangeError", ""},
      {"var j = JSON.parse('" + std::string(100000, '[') + std::string(100000, ']') + "');", "RangeError", ""},
      {"var o = {}; o.toString = function () { return String(o); }; String(o);", "RangeError", ""},
      {"var a = []; for (var i = 0; i < 100000; i++) a = [a]; JSON.stringify(a);", "RangeError", ""},
      {"var n = 0; function f() { n++; return [1].map(f); } f();", "RangeError", ""},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto evaluation = evaluatePac(c.script, "http://a/", "a", limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.script.substr(0, 80);
    EXPECT_EQ(evaluation.loadError.value_or("").substr(0, c.loadError.size()), c.loadError) << c.script.substr(0, 80);
    EXPECT_EQ(evaluation.callError.value_or(""), c.callError) << c.script.substr(0, 80);
  }
}

// A name server that never answers holds a script no longer than its time:
// dnsResolve gives up at the bound and says null.
TEST(EvaluatePac, NameLookupsEndWithTheTime) {
  testsupport::HangingLookup hanging;
  const auto started = std::chrono::steady_clock::now();
  const auto evaluation = evaluatePac(std::string("function FindProxyForURL(u, h) { return String(dnsResolve('") +
                                          testsupport::HangingLookup::name + "')); }",
                                      "http://a/", "a", PacLimits{300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(evaluation.callError, common::NoError);
  EXPECT_EQ(evaluation.answer, "null");
}

// Past the time, a lookup that would hang is not started at all: a script
// calling dnsResolve in a loop would otherwise leave a thread per call
// until the engine next checks the time.
TEST(EvaluatePac, NoLookupStartsPastTheTime) {
  testsupport::HangingLookup hanging;
  const auto evaluation = evaluatePac(std::string("function FindProxyForURL(u, h) { for (;;) dnsResolve('") +
                                          testsupport::HangingLookup::name + "'); }",
                                      "http://a/", "a", PacLimits{300ms});
  EXPECT_EQ(evaluation.callError, "FindProxyForURL ran for more than 300 ms");
  EXPECT_FALSE(hanging.waitUntilHanging(2, 0ms));
}

// The largest script the client fetches loads within the engine's memory,
// in the shape that needs the most to compile (one flat literal of 2
// million numbers: more than 64 MiB) and as a long list of hosts, as some
// companies keep, in functions of a thousand.
TEST(EvaluatePac, TheLargestScriptFitsTheMemory) {
  std::string flat = "var all = [";
  while (flat.size() + 100 < proxydetect::maximumPacScriptSize) flat += "1,";
  flat += "1];\nfunction FindProxyForURL(u, h) { return all.length > 2000000 ? 'PROXY p:1' : 'DIRECT'; }";
  std::string hosts = "var groups = [];\n";
  for (int host = 0; hosts.size() + 40000 < proxydetect::maximumPacScriptSize;) {
    hosts += "groups.push(function (h) { return false";
    for (const int last = host + 1000; host < last; ++host) hosts += " || h === 'host-" + std::to_string(host) + ".corp'";
    hosts += "; });\n";
  }
  hosts += "function FindProxyForURL(u, h) {\n"
           "  for (var i = 0; i < groups.length; i++) if (groups[i](h)) return 'PROXY p:1';\n"
           "  return 'DIRECT';\n}\n";
  // Memory is the point here, not time: a sanitizer build compiles the flat
  // literal some twenty times slower than the 0.5 s of a release build.
  const PacLimits memoryOnly{60s, proxydetect::maximumPacMemory};
  for (const auto& script : {flat, hosts}) {
    const auto evaluation = evaluatePac(script, "http://host-123456.corp/", "host-123456.corp", memoryOnly);
    EXPECT_EQ(evaluation.loadError, common::NoError) << script.substr(0, 40);
    EXPECT_EQ(evaluation.answer, "PROXY p:1") << script.substr(0, 40);
  }
}

}  // namespace
