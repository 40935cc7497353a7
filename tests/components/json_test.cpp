/*
 * Checks the JSON writer's exact output and how the reader fills records from text. Outer and
 * Inner are small records whose readFields functions bind keys to members; decode works through
 * them, and record and list lead from an Outer to its Inner parts. parse and decode return an
 * error that is empty on success, hence the ASSERT_FALSE around calls that must work.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "components/json_reader.h"
#include "components/json_writer.h"

namespace components::json {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash\nline\ttab\rcr", R"("back\\slash\nline\ttab\rcr")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"caf\xc3\xa9 \xe2\x96\xb6", "\"caf\xc3\xa9 \xe2\x96\xb6\""},
      {"bad \xff utf8 \xc3", R"("bad \ufffd utf8 \ufffd")"},
      {"sep \xe2\x80\xa8", R"("sep \u2028")"},
      {"del\x7f csi\xc2\x9b nel\xc2\x85 nbsp\xc2\xa0", "\"del\\u007f csi\\u009b nel\\u0085 nbsp\xc2\xa0\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteString(c.text), c.json) << c.text;
    boost::json::value parsed;
    EXPECT_FALSE(parse(c.json, parsed)) << c.json;
  }
}

TEST(JsonWriter, NestsCompactly) {
  Writer out;
  out.beginObject()
      .field("a", "x")
      .key("list")
      .beginArray()
      .integer(-3)
      .boolean(false)
      .null()
      .beginObject()
      .endObject()
      .endArray()
      .field("b", true)
      .endObject();
  EXPECT_EQ(out.str(), R"({"a":"x","list":[-3,false,null,{}],"b":true})");
}

struct Inner {
  std::string Name;
};
void readFields(ObjectReader& in, Inner& inner) { in.text("Name", inner.Name); }

struct Outer {
  std::string Text;
  bool Flag = false;
  std::int64_t Count = 0;
  std::optional<Inner> One;
  // Absent or null leaves this empty, which differs from an empty array: that gives a list with no
  // elements.
  std::optional<std::vector<Inner>> Many;
};
void readFields(ObjectReader& in, Outer& outer) {
  in.text("Text", outer.Text);
  in.flag("Flag", outer.Flag);
  in.integer("Count", outer.Count);
  in.record("One", outer.One);
  in.list("Many", outer.Many);
}

TEST(JsonReader, MatchesKeysExactlyFirstThenIgnoringCase) {
  Outer outer;
  // The exact Text wins though it comes last, and the unknown key is passed over without an error.
  ASSERT_FALSE(decode(R"({"text":"lower","TEXT":"upper","Text":"exact","fLaG":true,"Unknown":[1]})", outer));
  EXPECT_EQ(outer.Text, "exact");
  EXPECT_TRUE(outer.Flag);

  Outer loose;
  // With no exact match, the first key that fits when case is ignored wins, so TEXT does not
  // overwrite tExT.
  ASSERT_FALSE(decode(R"({"tExT":"first","TEXT":"second","count":7,"one":{"name":"n"}})", loose));
  EXPECT_EQ(loose.Text, "first");
  EXPECT_EQ(loose.Count, 7);
  ASSERT_TRUE(loose.One);
  EXPECT_EQ(loose.One->Name, "n");
}

TEST(JsonReader, MissingAndNullLeaveFieldsEmpty) {
  Outer outer;
  ASSERT_FALSE(decode(R"({"Text":null,"One":null,"Many":null})", outer));
  EXPECT_EQ(outer.Text, "");
  EXPECT_FALSE(outer.One);
  EXPECT_FALSE(outer.Many);

  Outer empty;
  ASSERT_FALSE(decode(R"({"Many":[]})", empty));
  ASSERT_TRUE(empty.Many);
  EXPECT_TRUE(empty.Many->empty());

  // A bare null is accepted, where the array [1,2] in the error cases is refused as not being an
  // object.
  Outer fromNull;
  EXPECT_FALSE(decode("null", fromNull));
}

TEST(JsonReader, ErrorsNameWhatWasWrong) {
  struct Case {
    std::string text;
    std::string inError;
  };
  // Paths use the name given in readFields, not the spelling in the text, and count list elements
  // from 0: the key name in the second element is reported as Many[1].Name.
  const Case cases[] = {
      {R"({"Text":5})", "\"Text\": a number where a string is wanted"},
      {R"({"Flag":"true"})", "\"Flag\": a string where a boolean is wanted"},
      {R"({"Count":1.5})", "\"Count\": a number where an integer is wanted"},
      {R"({"One":[]})", "\"One\": an array where an object is wanted"},
      {R"({"Many":{}})", "\"Many\": an object where an array is wanted"},
      {R"({"Many":[{"Name":"a"},{"name":false}]})", "\"Many[1].Name\": a boolean"},
      {R"({"Many":[{"Name":"a"},7]})", "\"Many[1]\": a number where an object is wanted"},
      {R"([1,2])", "not a JSON object"},
      {R"({"Text":"unterminated)", "invalid JSON"},
      {"", "invalid JSON"},
      {R"({"Text":"a"} trailing)", "invalid JSON"},
  };
  for (const Case& c : cases) {
    Outer outer;
    const common::Error error = decode(c.text, outer);
    ASSERT_TRUE(error) << c.text;
    EXPECT_NE(error->find(c.inError), std::string::npos) << c.text << " -> " << *error;
  }
}

}  // namespace
}  // namespace components::json
