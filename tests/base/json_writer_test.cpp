/*
 * Checks the JSON encoder by exact text. Values are built with the JsonValue constructors and the
 * Object/EmptyArray builders, then encoded by EncodeJson in compact or indented style. The two
 * helpers turn an encoding error into a test failure, so most expectations are plain string
 * comparisons. Further tests cover number and string formatting, key order, time values and
 * EncodeSecretJson. The table-driven JsonMemberWriter and WriteMembers path is covered too,
 * including how kOmitEmpty drops empty members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quelmaris {
namespace {

// gtest evaluates the streamed message only when the expectation fails, so error() is never read
// from a successful result. On failure value_or returns "", and the caller's EXPECT_EQ fails as
// well instead of reading a missing value.
std::string compact(const JsonValue& value) {
  auto encoded = EncodeJson(value, JsonStyle::Compact);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().Text();
  return encoded.value_or("");
}

// Same as compact but in the indented style, for tests where layout or spacing is checked.
std::string indented(const JsonValue& value) {
  auto encoded = EncodeJson(value, JsonStyle::Indented);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().Text();
  return encoded.value_or("");
}

// One expected compact encoding per double; the text doubles as the failure label.
struct DoubleCase {
  double value;
  const char* text;
};

// Integral values print without a decimal point, and -0.0 keeps its sign. Digits are the shortest
// that round-trip, e.g. 1.0/3.0 gives sixteen threes. Plain decimal is used from 1e-6 up to just
// below 1e21. Outside that range an exponent appears with an explicit sign and no padding: 1e21
// gives "1e+21" and 1e-7 gives "1e-7".
TEST(JsonWriterTest, DoublesUseShortestFormAndGoStyleExponents) {
  const DoubleCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {100.0, "100"},
      {-7.0, "-7"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1234567.25, "1234567.25"},
      {1.0 / 3.0, "0.3333333333333333"},
      {12.5, "12.5"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1.23e-100, "1.23e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(JsonValue(c.value)), c.text) << c.text;
  }
}

TEST(JsonWriterTest, NonFiniteDoublesFail) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad value sits in an array inside an object, so the error must come out of nested
    // containers, in both styles, with the same text.
    auto nested = JsonValue::Object().Add("a", JsonValue::EmptyArray().Push(c.value));
    for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Indented}) {
      auto encoded = EncodeJson(nested, style);
      // ASSERT stops the case before error() is read if encoding unexpectedly succeeds.
      ASSERT_FALSE(encoded.has_value());
      EXPECT_EQ(encoded.error().Text(), c.text);
    }
  }
}

// The int64 extremes are not exactly representable as doubles, so the exact digits show integers
// are written without going through double.
TEST(JsonWriterTest, ScalarsAndIntegers) {
  EXPECT_EQ(compact(JsonValue()), "null");
  EXPECT_EQ(compact(JsonValue(nullptr)), "null");
  EXPECT_EQ(compact(JsonValue(true)), "true");
  EXPECT_EQ(compact(JsonValue(false)), "false");
  EXPECT_EQ(compact(JsonValue(0)), "0");
  EXPECT_EQ(compact(JsonValue(-42)), "-42");
  EXPECT_EQ(compact(JsonValue(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(compact(JsonValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

struct StringCase {
  std::string input;
  std::string encoded;
};

TEST(JsonWriterTest, StringEscaping) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text / ok", R"("plain text / ok")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\x00", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"\x7f", R"("\u007f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"中文 é ü", "\"中文 é ü\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Invalid UTF-8: every offending byte becomes one replacement character.
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"x\x80y", R"("x\ufffdy")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(JsonValue(c.input)), c.encoded) << c.encoded;
  }
}

// Characters that a terminal or a text view would act on rather than show: DEL, the C1 controls
// and the bidirectional controls are written as escapes; their neighbours stay as they are.
TEST(JsonWriterTest, InvisibleControlsAreEscaped) {
  // The cases mark the edges of each escaped range. '~' (0x7E) is kept, U+0080 through U+009F are
  // escaped, and U+00A0 is kept. U+202A through U+202E are escaped and U+202F is kept. U+2066
  // through U+2069 are escaped while U+2065 and U+206A are kept.
  const StringCase cases[] = {
      {"a\177b", R"("a\u007fb")"},
      {"\x7e", R"("~")"},
      {"\xC2\x80", R"("\u0080")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\x9B[31m", R"("\u009b[31m")"},
      {"\xC2\x9F", R"("\u009f")"},
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"\xE2\x80\xAA", R"("\u202a")"},
      {"\xE2\x80\xAB", R"("\u202b")"},
      {"\xE2\x80\xAC", R"("\u202c")"},
      {"\xE2\x80\xAD", R"("\u202d")"},
      {"evil\xE2\x80\xAEtxt.exe", R"("evil\u202etxt.exe")"},
      {"\xE2\x80\xAF", "\"\xE2\x80\xAF\""},
      {"\xE2\x81\xA5", "\"\xE2\x81\xA5\""},
      {"\xE2\x81\xA6", R"("\u2066")"},
      {"\xE2\x81\xA7", R"("\u2067")"},
      {"\xE2\x81\xA8", R"("\u2068")"},
      {"\xE2\x81\xA9", R"("\u2069")"},
      {"\xE2\x81\xAA", "\"\xE2\x81\xAA\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(JsonValue(c.input)), c.encoded) << c.encoded;
    // The same input used as an object key must be escaped identically, so the expected key is the
    // expected string wrapped in braces.
    EXPECT_EQ(compact(JsonValue::Object().Add(c.input, 1)), "{" + c.encoded + ":1}") << c.encoded;
  }
}

TEST(JsonWriterTest, KeysAreEscapedLikeStrings) {
  auto object = JsonValue::Object().Add("<k>\n", 1);
  EXPECT_EQ(compact(object), R"({"\u003ck\u003e\n":1})");
  // Key escaping is the same in both styles. Only the indented style adds a space after the colon.
  EXPECT_EQ(indented(object), "{\n  \"\\u003ck\\u003e\\n\": 1\n}");
}

TEST(JsonWriterTest, IndentedLayout) {
  auto value = JsonValue::Object()
                   .Add("a", 1)
                   .Add("b", JsonValue::EmptyArray().Push(1).Push("x"))
                   .Add("c", JsonValue::Object())
                   .Add("d", JsonValue::EmptyArray())
                   .Add("e", JsonValue::Object().Add("f", nullptr).Add("g", true));
  // Indented output puts one member or element per line, with two spaces per nesting level and ":
  // " between key and value. Empty containers stay as "{}" or "[]" on their own line. Compact
  // output has no whitespace at all.
  EXPECT_EQ(indented(value),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": null,\n"
            "    \"g\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(compact(value), R"({"a":1,"b":[1,"x"],"c":{},"d":[],"e":{"f":null,"g":true}})");
}

TEST(JsonWriterTest, TopLevelContainers) {
  // Top-level empty containers and scalars get no line feeds. A nested array indents two spaces,
  // then four.
  EXPECT_EQ(indented(JsonValue::Object()), "{}");
  EXPECT_EQ(indented(JsonValue::EmptyArray()), "[]");
  EXPECT_EQ(indented(JsonValue::EmptyArray().Push(JsonValue::EmptyArray().Push(2))),
            "[\n  [\n    2\n  ]\n]");
  EXPECT_EQ(indented(JsonValue("s")), "\"s\"");
}

TEST(JsonWriterTest, AddKeepsInsertionOrder) {
  // Add keeps call order rather than sorting, so "zeta" stays first.
  auto value = JsonValue::Object().Add("zeta", 1).Add("alpha", 2).Add("mid", 3);
  EXPECT_EQ(compact(value), R"({"zeta":1,"alpha":2,"mid":3})");
}

// std::map orders std::string keys through char_traits<char>, which compares bytes as unsigned.
// The resulting order is "B" (0x42), "_" (0x5F), "a", "b", then the 0xC3-led key, and FromMap
// keeps it.
TEST(JsonWriterTest, FromMapSortsKeysByByteValue) {
  std::map<std::string, JsonValue> members;
  members.emplace("b", 1);
  members.emplace("a", 2);
  members.emplace("B", 3);
  members.emplace("\xC3\xA9", 4);  // é sorts after every ASCII key
  members.emplace("_", 5);
  EXPECT_EQ(compact(JsonValue::FromMap(std::move(members))),
            "{\"B\":3,\"_\":5,\"a\":2,\"b\":1,\"\xC3\xA9\":4}");
}

TEST(JsonWriterTest, TimesAreRfc3339Strings) {
  // Times encode as RFC 3339 strings with the offset kept and trailing fraction zeros dropped, so
  // ".120" becomes ".12". A default Time writes "0001-01-01T00:00:00Z".
  auto parsed = Time::ParseRFC3339("2024-05-06T07:08:09.120+08:00");
  ASSERT_TRUE(parsed.has_value());
  auto value = JsonValue::Object().Add("at", *parsed).Add("zero", Time());
  EXPECT_EQ(compact(value),
            R"({"at":"2024-05-06T07:08:09.12+08:00","zero":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWriterTest, NoTrailingLineFeed) {
  auto encoded = EncodeJson(JsonValue::Object().Add("a", 1), JsonStyle::Indented);
  ASSERT_TRUE(encoded.has_value());
  // Even the indented style ends at the closing brace, with no line feed after it.
  EXPECT_EQ(encoded->back(), '}');
}

TEST(JsonWriterTest, SecretStringsAreWrittenAsStringsAndIntoWipingMemory) {
  JsonValue record =
      JsonValue::Object().Add("AccessToken", JsonValue::Secret("tok<en>\n")).Add("ExpiresAt", "x");
  const JsonValue copy = record;  // shares the secret
  // EncodeJson writes a Secret value as an ordinary escaped string. EncodeSecretJson gives the
  // same text, read here through view(), in the indented layout.
  auto plain = EncodeJson(copy, JsonStyle::Compact);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, R"({"AccessToken":"tok\u003cen\u003e\n","ExpiresAt":"x"})");
  auto secret = EncodeSecretJson(record, JsonStyle::Indented);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->view(),
            "{\n  \"AccessToken\": \"tok\\u003cen\\u003e\\n\",\n  \"ExpiresAt\": \"x\"\n}");
}

// Each kind of member a table holds, written by JsonMemberWriter.
struct Inner {
  std::string Name;
};

// The writer's output for Inner, alone or in a vector, matches the object this function builds.
JsonValue ToJson(const Inner& value) { return JsonValue::Object().Add("name", value.Name); }

TEST(JsonWriterTest, MemberWriterKeepsTableOrderAndWritesEachKind) {
  const std::vector<Inner> inners{{"a"}, {"b<"}};
  JsonMemberWriter writer;
  // Each call returns the writer, so calls chain, and Done() yields the members in call order.
  // FromUnix(0, 0, 3600) is written with a +01:00 offset, and SecretBytes as an escaped string. An
  // empty optional is written as null, an empty vector as [], and an engaged optional as its
  // value.
  writer("text", std::string("t"))("count", std::int64_t{-3})("flag", true);
  writer("at", Time::FromUnix(0, 0, 3600))("token", SecretBytes("s&"));
  writer("inner", Inner{"i"})("inners", inners)("none", std::optional<std::vector<std::string>>());
  writer("texts", std::vector<std::string>{})("ratio", std::optional<double>(0.5));
  EXPECT_EQ(compact(writer.Done()),
            R"({"text":"t","count":-3,"flag":true,"at":"1970-01-01T01:00:00+01:00",)"
            R"("token":"s\u0026","inner":{"name":"i"},"inners":[{"name":"a"},)"
            R"({"name":"b\u003c"}],"none":null,"texts":[],"ratio":0.5})");
}

TEST(JsonWriterTest, OmitEmptyLeavesOutOnlyEmptyValues) {
  JsonMemberWriter empty;
  // With kOmitEmpty, these are all dropped: an empty string, integer zero, false, empty
  // SecretBytes, a disengaged optional, an optional holding an empty list, and an empty vector.
  empty("text", std::string(), kOmitEmpty)("count", std::int64_t{0}, kOmitEmpty);
  empty("flag", false, kOmitEmpty)("token", SecretBytes(), kOmitEmpty);
  empty("absent", std::optional<double>(), kOmitEmpty);
  empty("noList", std::optional<std::vector<Inner>>(), kOmitEmpty);
  empty("emptyList", std::optional<std::vector<Inner>>(std::vector<Inner>{}), kOmitEmpty);
  empty("vector", std::vector<std::string>{}, kOmitEmpty);
  EXPECT_EQ(compact(empty.Done()), "{}");

  // A present zero is a value; a list with an element is not empty.
  JsonMemberWriter full;
  // An engaged optional<double> holding 0.0 is kept, unlike a bare int64 zero. A string holding
  // one space is not empty.
  full("zero", std::optional<double>(0.0), kOmitEmpty)("count", std::int64_t{7}, kOmitEmpty);
  full("list", std::optional<std::vector<Inner>>(std::vector<Inner>{{"x"}}), kOmitEmpty);
  full("text", std::string(" "), kOmitEmpty)("flag", true, kOmitEmpty);
  EXPECT_EQ(compact(full.Done()),
            R"({"zero":0,"count":7,"list":[{"name":"x"}],"text":" ","flag":true})");
}

TEST(JsonWriterTest, WriteMembersGoesThroughTheTable) {
  struct Pair {
    std::string Key;
    std::int64_t Count = 0;
  };
  // The table is a generic lambda taking a visitor and a record. WriteMembers invokes it to build
  // the object, so each member's rule lives in one place. "count" is dropped when zero, while
  // "key" has no kOmitEmpty and stays even when empty.
  const auto table = [](auto& v, auto& r) {
    v("key", r.Key);
    v("count", r.Count, kOmitEmpty);
  };
  EXPECT_EQ(compact(WriteMembers(Pair{"k", 0}, table)), R"({"key":"k"})");
  EXPECT_EQ(compact(WriteMembers(Pair{"", 2}, table)), R"({"key":"","count":2})");
}

}  // namespace
}  // namespace quelmaris
