/*
 * Builds a metrics page by appending text to one string. Family writes the two header lines of a
 * metric family, and the Sample overloads write the name and labels through head, then the value
 * and a line feed. Calls land on the page in the order they are made, so a family has to be
 * started before its samples. Help text and label values are escaped on the way in, while metric
 * names, label names and types are written as given; metricName makes a valid metric name
 * beforehand.
 */
#include "status/prometheus_text.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace status {

namespace {

bool nameCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return letter || (!first && c >= '0' && c <= '9');
}

// The format has escapes for the backslash, the line feed and (in label
// values) the quote only, and a scraper refuses text that is not UTF-8: any
// other control character and any byte that is not UTF-8 becomes U+FFFD.
std::string escaped(std::string_view text, bool quotes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t length = common::utf8SequenceLength(text, i);
    // Only the one bad byte is replaced and the scan resumes at the next, so "a\xFFb" keeps both
    // letters around a single U+FFFD.
    if (length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else if (length == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
      out += replacement;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escaped(value, true); }

std::string escapeHelp(std::string_view text) { return escaped(text, false); }

std::string metricName(std::string_view text) {
  std::string name(text);
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Works byte by byte, and a digit is refused in front only: "9a-b" becomes "_a_b", and a
    // two-byte UTF-8 letter becomes two underscores. Different texts can end up as the same name.
    if (!nameCharacter(name[i], i == 0)) name[i] = '_';
  }
  return name.empty() ? "_" : name;
}

void PrometheusText::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void PrometheusText::head(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += label;
      out_ += "=\"";
      out_ += escapeLabelValue(value);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void PrometheusText::Sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value) {
  head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void PrometheusText::Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void PrometheusText::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  head(name, labels);
  // to_chars would write "nan" and "inf", which is not how the format spells them.
  if (std::isnan(value)) {
    out_ += "NaN";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form that reads back as the same double takes at most 24 characters, so
    // to_chars has room. It ignores the locale and writes no terminating zero, hence the append up
    // to end.
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out_.append(text, error == std::errc() ? end : text);
  }
  out_ += '\n';
}

}  // namespace status
