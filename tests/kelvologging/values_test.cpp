/*
 * Checks how log arguments become text, both through placeholders in a format and by joining a
 * list of values with blanks.
 */
#include "kelvologging/values.h"

#include <gtest/gtest.h>

namespace kelvologging {
namespace {

std::string format(std::string_view f, std::vector<FormatArg> args) { return formatMessage(f, args); }

TEST(FormatMessage, Verbs) {
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string expected;
  };
  // Width is a minimum that counts the sign, so %03d turns -5 into -05 and leaves 1234 whole.
  // Strings are padded on the left, or on the right with a minus. A missing or mismatched argument
  // leaves a visible mark in the text.
  std::vector<Case> cases{
      {"[%03d] ", {FormatArg::of(5)}, "[005] "},
      {"[%03d] ", {FormatArg::of(1234)}, "[1234] "},
      {"%03d", {FormatArg::of(-5)}, "-05"},
      {"%s and %v", {FormatArg::of("text"), FormatArg::of(3)}, "text and 3"},
      {"%t/%t", {FormatArg::of(true), FormatArg::of(false)}, "true/false"},
      {"100%%", {}, "100%"},
      {"%s %s", {FormatArg::of("one")}, "one %!s(MISSING)"},
      {"%d", {FormatArg::of("x")}, "%!d(x)"},
      {"%5s|%-5s|", {FormatArg::of("ab"), FormatArg::of("cd")}, "   ab|cd   |"},
      {"trailing %", {}, "trailing %"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.format, c.args), c.expected) << c.format;
  }
}

TEST(JoinValues, ListsAndAbsentValues) {
  std::optional<std::string> none;
  // An empty optional still takes its place as <nil>, and an empty vector prints as [], so no
  // argument vanishes from the line.
  EXPECT_EQ(joinValues("a", 1, std::vector<int>{1, 2, 3}, none, std::vector<std::string>{}), "a 1 [1 2 3] <nil> []");
}

}  // namespace
}  // namespace kelvologging
