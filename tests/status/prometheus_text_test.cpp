/*
 * Checks the text output from its parts to the whole: escaping of label values and help texts,
 * clean-up of metric names, then complete families and samples. PrometheusText gathers what Family
 * and Sample write, in call order, and str() returns it all, so the expected strings also fix
 * order and line ends.
 */
#include "status/prometheus_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace status {
namespace {

TEST(PrometheusText, LabelValuesAreEscapedSoNoValueCanEndTheLabelOrTheLine) {
  // The value made of backslash, quote and line feed grows from three characters to six. The
  // explicit length 6 keeps the NUL inside its string, which would otherwise stop after "a". Two
  // stray bytes in a row give two replacement characters, one for each.
  const struct {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"127.0.0.1:4000", "127.0.0.1:4000"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays as it is
      // Control characters and bytes that are not UTF-8 cannot be escaped
      // in this format: they become U+FFFD.
      {std::string("a\0b\rc\x7f", 6), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd"},
      {"cut \xc3", "cut \xef\xbf\xbd"},
      {"stray \xa9\xff.", "stray \xef\xbf\xbd\xef\xbf\xbd."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(escapeLabelValue(c.value), c.escaped);
    // A new object for each case, since the output accumulates.
    PrometheusText out;
    out.Sample("m", {{"node", c.value}}, std::int64_t{1});
    EXPECT_EQ(out.str(), "m{node=\"" + c.escaped + "\"} 1\n");
  }
}

TEST(PrometheusText, HelpEscapesBackslashAndLineFeedButNotQuotes) {
  EXPECT_EQ(escapeHelp("a \"b\"\\c\nd"), "a \"b\"\\\\c\\nd");
}

TEST(PrometheusText, NamesKeepOnlyWhatTheFormatAllows) {
  EXPECT_EQ(metricName("accept.total"), "accept_total");
  EXPECT_EQ(metricName("conn-lifetime ms"), "conn_lifetime_ms");
  // A digit is replaced only at the start: here the 9 becomes "_", while the one ending "a:b_9"
  // stays.
  EXPECT_EQ(metricName("9lives"), "_lives");
  EXPECT_EQ(metricName("a:b_9"), "a:b_9");
  EXPECT_EQ(metricName(""), "_");
}

TEST(PrometheusText, FamiliesAndSamplesInTheExpositionLayout) {
  PrometheusText out;
  out.Family("vantrel_x_total", "counter", "Things\nseen");
  // The largest 64-bit unsigned value, 2^64 - 1, shows that counters are not passed through a
  // signed or floating type, which would change the digits.
  out.Sample("vantrel_x_total", {{"channel", "0"}, {"node", "n:1"}}, std::uint64_t{18446744073709551615u});
  out.Sample("vantrel_x_total", {}, std::int64_t{-3});
  out.Family("vantrel_y_seconds", "summary", "Durations");
  out.Sample("vantrel_y_seconds_sum", {}, 0.25);
  out.Sample("vantrel_y_seconds_sum", {}, 3.0);
  out.Sample("vantrel_y_seconds_sum", {}, std::numeric_limits<double>::infinity());
  out.Sample("vantrel_y_seconds_sum", {}, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(out.str(),
            "# HELP vantrel_x_total Things\\nseen\n"
            "# TYPE vantrel_x_total counter\n"
            "vantrel_x_total{channel=\"0\",node=\"n:1\"} 18446744073709551615\n"
            "vantrel_x_total -3\n"
            "# HELP vantrel_y_seconds Durations\n"
            "# TYPE vantrel_y_seconds summary\n"
            "vantrel_y_seconds_sum 0.25\n"
            "vantrel_y_seconds_sum 3\n"
            "vantrel_y_seconds_sum +Inf\n"
            "vantrel_y_seconds_sum NaN\n");
}

}  // namespace
}  // namespace status
