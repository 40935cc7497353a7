// build/default/bench/pac_evaluation: the time of one PAC evaluation as the
// client makes it at start-up. Names other than IP literals resolve to
// nothing here, at once: the engine is measured, not a name server, and no
// lookup leaves the machine.

#include <benchmark/benchmark.h>

#include <string>

#include "asio/host_lookup.h"
#include "proxydetect/detection.h"
#include "proxydetect/pac_function_cases.h"

namespace {

const std::string usual = R"(
  function FindProxyForURL(url, host) {
    if (isPlainHostName(host) || dnsDomainIs(host, ".corp.example")) return "DIRECT";
    if (isInNet(host, "10.0.0.0", "255.0.0.0") || isInNet(host, "192.168.0.0", "255.255.0.0")) return "DIRECT";
    if (shExpMatch(url, "https://*.example.com/*")) return "PROXY proxy.corp.example:3128; DIRECT";
    return "PROXY proxy.corp.example:8080";
  })";

// About 4 MiB: a thousand hosts to a function, as long company lists are.
std::string largest() {
  std::string script = "var groups = [];\n";
  for (int host = 0; script.size() + 40000 < proxydetect::maximumPacScriptSize;) {
    script += "groups.push(function (h) { return false";
    for (const int last = host + 1000; host < last; ++host) script += " || h === 'host-" + std::to_string(host) + ".corp'";
    script += "; });\n";
  }
  return script + "function FindProxyForURL(u, h) {\n"
                  "  for (var i = 0; i < groups.length; i++) if (groups[i](h)) return 'PROXY p:1';\n"
                  "  return 'DIRECT';\n}\n";
}

void evaluate(benchmark::State& state, const std::string& script) {
  net::replaceLookupFunction([](const std::string&, const std::string&, net::LookupFlags) {
    return net::LookupResult{boost::asio::error::host_not_found, {}};
  });
  for (auto _ : state) {
    auto evaluation = proxydetect::evaluatePac(script, "https://mycloud.example.com/", "mycloud.example.com");
    benchmark::DoNotOptimize(evaluation);
  }
  state.counters["script_bytes"] = static_cast<double>(script.size());
}

BENCHMARK_CAPTURE(evaluate, usual_script, usual)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(evaluate, every_pac_function, pactest::allCasesScript())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(evaluate, largest_script, largest())->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
