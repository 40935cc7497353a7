#pragma once

// The Prometheus text exposition format (version 0.0.4): a HELP and a TYPE
// line per metric family, then its samples, label values escaped.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace status {

inline constexpr const char* prometheusContentType = "text/plain; version=0.0.4";

using Label = std::pair<std::string_view, std::string_view>;

class PrometheusText {
 public:
  // Starts a family; type is "counter", "gauge", "summary" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);

  const std::string& str() const { return out_; }

 private:
  void head(std::string_view name, std::initializer_list<Label> labels);
  std::string out_;
};

// A label value with "\", the double quote and line feeds escaped.
std::string escapeLabelValue(std::string_view value);
// HELP text with "\" and line feeds escaped.
std::string escapeHelp(std::string_view text);
// A metric name made of what the format allows ([a-zA-Z_:][a-zA-Z0-9_:]*):
// every other character becomes "_".
std::string metricName(std::string_view text);

}  // namespace status
