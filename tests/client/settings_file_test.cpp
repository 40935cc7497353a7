/*
 * Feeds settings text to readSettingsText and checks the two outcomes: an empty problem with the
 * entries in the order of the text, or a problem with no entries at all. The reader is handed
 * typeOf, which settles both whether a key is known and what form its value takes. Refusals are
 * compared as whole strings, the parser's own wording and columns included, so a parser that words
 * its errors differently fails these tests.
 */
#include "client/settings_file.h"

#include <gtest/gtest.h>

namespace client {
namespace {

// A key that gets no type here is what the reader reports as unknown.
std::optional<SettingType> typeOf(std::string_view key) {
  if (key == "verbose") return SettingType::Boolean;
  if (key == "bridgeproxyport") return SettingType::Port;
  if (key == "cloudurl" || key == "securitytoken") return SettingType::Text;
  return std::nullopt;
}

TEST(SettingsFile, KeysBecomeSettingsOfTheirType) {
  const SettingsText read = readSettingsText(
      "# a comment\ncloudurl = \"acme\"\nverbose = true\n'bridgeproxyport' = 3128\nsecuritytoken = ''\n", typeOf);
  // An empty problem means the whole text was accepted. The count is asserted before the entries
  // are indexed, since indexing past the end would be undefined behaviour.
  ASSERT_EQ(read.problem, "");
  ASSERT_EQ(read.entries.size(), 4u);
  EXPECT_EQ(read.entries[0].key, "cloudurl");
  EXPECT_EQ(std::get<std::string>(read.entries[0].value), "acme");
  EXPECT_EQ(std::get<bool>(read.entries[1].value), true);
  // A port is kept as text: the bare integer 3128 arrives as the string "3128".
  EXPECT_EQ(std::get<std::string>(read.entries[2].value), "3128");
  EXPECT_EQ(std::get<std::string>(read.entries[3].value), "");
  // at(0) throws if the text was refused, where [0] would read from an empty vector.
  EXPECT_EQ(std::get<bool>(readSettingsText("verbose = 0", typeOf).entries.at(0).value), false);
  EXPECT_TRUE(readSettingsText("", typeOf).entries.empty());
  // Outside ASCII where it is valid: comments and values, after a byte
  // order mark, in every kind of string.
  const SettingsText utf8 = readSettingsText(
      "\xEF\xBB\xBF# R\xC3\xA9sum\xC3\xA9\ncloudurl = \"caf\xC3\xA9\" # \xC2\xA7\nsecuritytoken = '\xC3\xB1'\n"
      "'bridgeproxyport' = \"\"\"\\\\\xC3\xA9\"\"\"\"\n",
      typeOf);
  ASSERT_EQ(utf8.problem, "");
  ASSERT_EQ(utf8.entries.size(), 3u);
  EXPECT_EQ(std::get<std::string>(utf8.entries[0].value), "caf\xC3\xA9");
  // The input ends in four quotation marks: the first belongs to the value and the other three
  // close the string. With the doubled backslash read as one, the value is a backslash, the
  // accented letter and a quotation mark.
  EXPECT_EQ(std::get<std::string>(utf8.entries[2].value), "\\\xC3\xA9\"");
}

// "a.a.a…" with that many dots.
std::string dotted(std::size_t dots) {
  // One name plus one for each dot, so dotted(64) nests 65 names.
  std::string key = "a";
  for (std::size_t i = 0; i < dots; ++i) key += ".a";
  return key;
}

// The first wrong line is named, and no value: it may be the token.
TEST(SettingsFile, RefusalsNameTheLineButNoValue) {
  struct Case {
    std::string text, problem;
  };
  const Case cases[] = {
      {"cloudurl = \"a\"\nzebra = 1\nalpha = 2\n", "line 2: unknown key 'zebra'"},
      {"cloudurl = \"a\"\n[cloud]\n", "line 2: unknown key 'cloud'"},
      {"cloud.url = \"a\"\n", "line 1: unknown key 'cloud'"},
      {"\"bad\\u0007key\" = 1\n", "line 1: unknown key 'bad\\x07key'"},
      {"securitytoken = 123456\n", "line 1: 'securitytoken' must be a string"},
      {"securitytoken = [\"t0ken\"]\n", "line 1: 'securitytoken' must be a string"},
      {"verbose = 2\n", "line 1: 'verbose' must be true or false (or 1 or 0)"},
      {"verbose = \"true\"\n", "line 1: 'verbose' must be true or false (or 1 or 0)"},
      {"bridgeproxyport = 31.28\n", "line 1: 'bridgeproxyport' must be a port number or a string"},
      {"securitytoken = t0ken\n", "line 1, column 18: Error while parsing boolean: expected 'true'"},
      {"securitytoken = k9t0ken\n", "line 1, column 17: Error while parsing value: could not determine value type"},
      {"securitytoken = \"t\\q0ken\"\n", "line 1, column 20: Error while parsing string: unknown escape sequence"},
      {"verbose = tru\n", "line 1, column 14: Error while parsing boolean: expected 'true'"},
      {"cloudurl = \"a\"\ncloudurl = \"b\"\n",
       "line 2, column 12: Error while parsing key-value pair: cannot redefine existing string 'cloudurl'"},
      {std::string(maxSettingsFileSize + 1, '#'), "larger than a settings file can be"},
      // Outside ASCII only in comments and values: the parser's check of
      // such characters elsewhere is undefined behaviour.
      {"cloudurl = \"a\"\n\"k\xC3\xA9y\" = \"v\"\n", "line 2: a character outside ASCII where only a comment or a "
                                                  "value's string may have one"},
      {"cloudurl = 1\xEF\xB2\xBF\n", "line 1: a character outside ASCII where only a comment or a value's string may "
                                     "have one"},
      {"cloudurl = [\"\xC2\xA7\"]\n", "line 1: a character outside ASCII where only a comment or a value's string "
                                      "may have one"},
      {"cloudurl = \"\"\"a\n\nb \\\n   \xC2\xA7\"\"\"\n", "line 4: a character outside ASCII where only a comment "
                                                        "or a value's string may have one"},
      // Nested deeper, tables overflow the parser's recursion; floats and
      // strings hold dots that do not nest.
      {dotted(64) + " = 1\n", "line 1: unknown key 'a'"},
      {"cloudurl = \"a\"\n" + dotted(65) + " = 1\n", "line 2: keys nested deeper than a settings file needs"},
      {"[" + dotted(65) + "]\n", "line 1: keys nested deeper than a settings file needs"},
      {"cloudurl = \"" + dotted(100) + "\" # " + dotted(100) + "\nverbose = 1.5\n",
       "line 2: 'verbose' must be true or false (or 1 or 0)"},
  };
  for (const Case& c : cases) {
    const SettingsText read = readSettingsText(c.text, typeOf);
    // The text is cut to 80 bytes in messages because one case is longer than a settings file may
    // be.
    EXPECT_EQ(read.problem, c.problem) << c.text.substr(0, 80);
    EXPECT_TRUE(read.entries.empty()) << c.text.substr(0, 80);
    EXPECT_EQ(read.problem.find("t0ken"), std::string::npos);
  }
}

}  // namespace
}  // namespace client
