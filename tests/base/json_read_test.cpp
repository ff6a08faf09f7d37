/*
 * Tests the JSON reading helpers. ParseJson and ParseFirstJsonValue turn text into nlohmann::json
 * with errors in fixed wordings, repairing bad UTF-8 and unpaired surrogates in strings.
 * ReadMember and its relatives copy one member into a typed target, leave the target untouched
 * when the member is absent, null or of the wrong kind, and return an error naming the member and
 * a type such as int64, float64 or time.Time. A member table passed to WriteMembers and
 * ReadMembers lets one function both write a record and read it back.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelmaris {
namespace {

// Parses text the test expects to be valid. On failure it records a test failure and returns a
// null value so the caller can go on.
nlohmann::json mustParse(std::string_view text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(nlohmann::json());
}

// Whitespace around a single value is allowed.
TEST(JsonReadTest, ParseJsonAcceptsOneDocument) {
  auto doc = mustParse(R"( {"a": [1, 2.5, "x", true, null], "b": {}} )");
  EXPECT_EQ(doc["a"].size(), 5u);
  EXPECT_TRUE(doc["b"].is_object());
}

// Any input that ends before the value is complete gives the one fixed end-of-input message,
// whatever is missing. Any other syntax fault, text after the value included, gets the "invalid
// JSON: " prefix and never shows the library's own exception tag.
TEST(JsonReadTest, ParseJsonErrors) {
  for (const char* text : {"", "   ", "{", R"({"a":)", R"({"a": "unterminated)", "[1, 2", "nul"}) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().Text(), "unexpected end of JSON input") << text;
  }
  for (const char* text : {"{x}", "{} x", "[1,]", "nux", "'a'"}) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().Text().starts_with("invalid JSON: ")) << parsed.error().Text();
    EXPECT_EQ(parsed.error().Text().find("[json.exception"), std::string::npos);
  }
}

// Bad UTF-8 inside a string is replaced rather than refused, one U+FFFD per bad byte, so a cut
// multi-byte sequence gives one replacement per byte.
TEST(JsonReadTest, BytesThatAreNotUTF8ReadAsReplacementCharactersOneEach) {
  // "以太网" in GBK, as PowerShell writes an adapter name to a pipe on a Chinese Windows: CC AB
  // happens to be valid UTF-8 (U+032B) and stays, every other byte becomes U+FFFD.
  auto doc = mustParse("{\"alias\":\"\xD2\xD4\xCC\xAB\xCD\xF8\",\"next\":\"\xFF\u4e2d\xE4\xB8\"}");
  EXPECT_EQ(doc["alias"], "\uFFFD\uFFFD\u032B\uFFFD\uFFFD");
  EXPECT_EQ(doc["next"], "\uFFFD\u4E2D\uFFFD\uFFFD");
  // Outside a string a foreign byte is still not JSON.
  auto parsed = ParseJson("{\"a\":1}\xFF");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().Text().starts_with("invalid JSON: ")) << parsed.error().Text();
}

TEST(JsonReadTest, ByteOrderMarkIsNotPartOfTheDocument) {
  auto parsed = ParseJson("\xEF\xBB\xBF{\"routes\":[]}");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Text(),
            "invalid JSON: parse error at line 1, column 1: byte-order mark before the value");
  // Inside a string it is an ordinary character.
  EXPECT_EQ(mustParse("\"\xEF\xBB\xBF\"").get<std::string>(), "\xEF\xBB\xBF");
}

// A lone or mismatched surrogate escape becomes U+FFFD while a valid pair joins into one code
// point. When a high surrogate follows another, only the first is replaced, so the second can
// still pair. Each case also runs through ParseFirstJsonValue, which must ignore the trailing
// text.
TEST(JsonReadTest, EscapedSurrogatesThatAreNotAPairReadAsReplacementCharacters) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("\ud800")", "\uFFFD"},
      {R"("cut \ud83d")", "cut \uFFFD"},
      {R"("\udc00x")", "\uFFFDx"},
      {R"("\uDBFF\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\ude00\ude00")", "\U0001F600\uFFFD"},
      {R"("\ud83d\n")", "\uFFFD\n"},
      {R"("\ud83d\\ude00")", "\uFFFD\\ude00"},
      // An escaped backslash before "u" is no escape at all.
      {R"("\\ud800")", "\\ud800"},
      {R"("\ud83d\uDE00")", "\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mustParse(c.json).get<std::string>(), c.text) << c.json;
    auto first = ParseFirstJsonValue(std::string(c.json) + " trailing");
    ASSERT_TRUE(first.has_value()) << c.json;
    EXPECT_EQ(first->get<std::string>(), c.text) << c.json;
  }
  // Names of members are strings too.
  auto doc = mustParse(R"({"k\udfff": 1})");
  EXPECT_TRUE(doc.contains("k\uFFFD"));
  // Escapes that are broken in other ways stay errors.
  for (const char* text : {R"("\ud80")", R"("\uZZZZ")", R"("\x")"}) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().Text().starts_with("invalid JSON: ")) << parsed.error().Text();
  }
}

// Numbers too large for a double do not fail the parse; the document keeps them and only reading
// that member fails. Int64 and float64 targets quote the number as written, a string target's
// error gives no number, and every target keeps its value.
TEST(JsonReadTest, NumbersBeyondADoubleAreRefusedOnlyByTheMemberThatTakesThem) {
  const std::string digits(400, '9');
  auto doc = mustParse(R"({"big": 1e400, "neg": -1.5E+999, "long": )" + digits +
                       R"(, "list": [1e400, 2, 1e309], "tiny": 1e-400, "n": 7})");
  std::int64_t n = 0;
  // A read returns a status that is empty on success, so ASSERT_FALSE means the normal number
  // beside the huge ones read fine.
  ASSERT_FALSE(ReadMember(doc, "n", n));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(doc["list"].size(), 3u);
  EXPECT_EQ(doc["list"][1], 2);

  struct Case {
    const char* key;
    std::string asInt;
    std::string asDouble;
    std::string asString;
  };
  const Case cases[] = {
      {"big", R"(json: cannot unmarshal number 1e400 into field "big" of type int64)",
       R"(json: cannot unmarshal number 1e400 into field "big" of type float64)",
       R"(json: cannot unmarshal number into field "big" of type string)"},
      {"neg", R"(json: cannot unmarshal number -1.5E+999 into field "neg" of type int64)",
       R"(json: cannot unmarshal number -1.5E+999 into field "neg" of type float64)",
       R"(json: cannot unmarshal number into field "neg" of type string)"},
      {"long", "json: cannot unmarshal number " + digits + R"( into field "long" of type int64)",
       "json: cannot unmarshal number " + digits + R"( into field "long" of type float64)",
       R"(json: cannot unmarshal number into field "long" of type string)"},
  };
  for (const auto& c : cases) {
    std::int64_t i = 3;
    std::optional<double> d;
    std::string s = "keep";
    auto status = ReadMember(doc, c.key, i);
    ASSERT_TRUE(status.has_value()) << c.key;
    EXPECT_EQ(status->Text(), c.asInt);
    status = ReadMember(doc, c.key, d);
    ASSERT_TRUE(status.has_value()) << c.key;
    EXPECT_EQ(status->Text(), c.asDouble);
    status = ReadMember(doc, c.key, s);
    ASSERT_TRUE(status.has_value()) << c.key;
    EXPECT_EQ(status->Text(), c.asString);
    EXPECT_EQ(i, 3);
    EXPECT_FALSE(d.has_value());
    EXPECT_EQ(s, "keep");
  }
  // Too small for a double is zero, not out of range.
  std::optional<double> tiny;
  // An underflowing 1e-400 reads as 0, with no error.
  ASSERT_FALSE(ReadMember(doc, "tiny", tiny));
  EXPECT_EQ(tiny, 0.0);

  // ParseFirstJsonValue stops after the first value, so the overflowing number and garbage after
  // it are never read.
  auto first = ParseFirstJsonValue(R"({"a": 1e400, "b": 2} 1e400 garbage)");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["b"], 2);
  // A huge number does not make broken text readable, nor a cut one complete; the error does
  // not quote it, also where the number runs straight into more sign or exponent characters.
  for (const char* text :
       {"1e400x", "[1e400,]", "-1e400e5", "01e400", "[1e400-1]", R"({"a":63E3685477+5808})",
        "{1e400:1}", "[1E40-1e400]", R"({"a":5-1e999})"}) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().Text().starts_with("invalid JSON: ")) << parsed.error().Text();
    EXPECT_EQ(parsed.error().Text().find("overflow"), std::string::npos) << parsed.error().Text();
    EXPECT_EQ(parsed.error().Text().find("400"), std::string::npos) << parsed.error().Text();
    EXPECT_EQ(parsed.error().Text().find("3685477"), std::string::npos) << parsed.error().Text();
  }
  // A cut document still gives the fixed end-of-input message, even right after an overflowing
  // number.
  auto cut = ParseJson("[1e400");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "unexpected end of JSON input");
}

// A null member counts as absent: none of the five target kinds changes and no error comes back.
TEST(JsonReadTest, MissingOrNullLeavesTargetsUntouched) {
  auto doc = mustParse(R"({"s": null, "i": null, "b": null, "t": null, "d": null, "other": 1})");
  for (const char* key : {"s", "i", "b", "t", "d", "absent"}) {
    std::string s = "keep";
    std::int64_t i = 7;
    bool b = true;
    Time t = Time::FromUnix(99);
    std::optional<double> d = 1.5;
    EXPECT_FALSE(ReadMember(doc, key, s));
    EXPECT_FALSE(ReadMember(doc, key, i));
    EXPECT_FALSE(ReadMember(doc, key, b));
    EXPECT_FALSE(ReadMember(doc, key, t));
    EXPECT_FALSE(ReadMember(doc, key, d));
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_TRUE(b);
    EXPECT_EQ(t.Unix(), 99);
    EXPECT_EQ(d, 1.5);
  }
}

// Escapes in strings are decoded, and int64 covers its full range. A time keeps its fractional
// seconds and its offset, so formatting it gives back the same text. A whole number reads into a
// double.
TEST(JsonReadTest, ReadsValuesOfTheRightKind) {
  auto doc = mustParse(R"({"s": "中文\u003c", "i": -42, "max": 9223372036854775807,
      "min": -9223372036854775808, "u": 9223372036854775807, "b": false,
      "t": "2024-05-06T07:08:09.5+08:00", "d": 3, "f": -2.5e-3})");
  std::string s;
  ASSERT_FALSE(ReadMember(doc, "s", s));
  EXPECT_EQ(s, "中文<");
  std::int64_t i = 0;
  ASSERT_FALSE(ReadMember(doc, "i", i));
  EXPECT_EQ(i, -42);
  ASSERT_FALSE(ReadMember(doc, "max", i));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(ReadMember(doc, "min", i));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  bool b = true;
  ASSERT_FALSE(ReadMember(doc, "b", b));
  EXPECT_FALSE(b);
  Time t;
  ASSERT_FALSE(ReadMember(doc, "t", t));
  EXPECT_EQ(t.FormatRFC3339(), "2024-05-06T07:08:09.5+08:00");
  EXPECT_EQ(t.OffsetSeconds(), 8 * 3600);
  std::optional<double> d;
  ASSERT_FALSE(ReadMember(doc, "d", d));
  EXPECT_EQ(d, 3.0);
  ASSERT_FALSE(ReadMember(doc, "f", d));
  EXPECT_EQ(d, -2.5e-3);
}

// Each case gives, per target type, the expected error, or nullptr where the read should succeed.
// Messages name the JSON kind and the member. A time target fails on ill-formed text with a
// parsing message, and 1.5 read into int64 quotes the number. A target keeps its value whenever
// its read fails.
TEST(JsonReadTest, WrongKindsNameTheMember) {
  auto doc = mustParse(R"({"s": "x", "n": 1, "f": 1.5, "b": true, "a": [], "o": {}})");
  struct Case {
    const char* key;
    const char* asString;
    const char* asInt;
    const char* asBool;
    const char* asTime;
    const char* asDouble;
  };
  const Case cases[] = {
      {"s", nullptr, R"(json: cannot unmarshal string into field "s" of type int64)",
       R"(json: cannot unmarshal string into field "s" of type bool)",
       R"(parsing time "x": not RFC 3339 date and time)",
       R"(json: cannot unmarshal string into field "s" of type float64)"},
      {"n", R"(json: cannot unmarshal number into field "n" of type string)", nullptr,
       R"(json: cannot unmarshal number into field "n" of type bool)",
       R"(json: cannot unmarshal number into field "n" of type time.Time)", nullptr},
      {"f", R"(json: cannot unmarshal number into field "f" of type string)",
       R"(json: cannot unmarshal number 1.5 into field "f" of type int64)",
       R"(json: cannot unmarshal number into field "f" of type bool)",
       R"(json: cannot unmarshal number into field "f" of type time.Time)", nullptr},
      {"b", R"(json: cannot unmarshal bool into field "b" of type string)",
       R"(json: cannot unmarshal bool into field "b" of type int64)", nullptr,
       R"(json: cannot unmarshal bool into field "b" of type time.Time)",
       R"(json: cannot unmarshal bool into field "b" of type float64)"},
      {"a", R"(json: cannot unmarshal array into field "a" of type string)",
       R"(json: cannot unmarshal array into field "a" of type int64)",
       R"(json: cannot unmarshal array into field "a" of type bool)",
       R"(json: cannot unmarshal array into field "a" of type time.Time)",
       R"(json: cannot unmarshal array into field "a" of type float64)"},
      {"o", R"(json: cannot unmarshal object into field "o" of type string)",
       R"(json: cannot unmarshal object into field "o" of type int64)",
       R"(json: cannot unmarshal object into field "o" of type bool)",
       R"(json: cannot unmarshal object into field "o" of type time.Time)",
       R"(json: cannot unmarshal object into field "o" of type float64)"},
  };
  // Reports success when no error is expected, and compares the error text otherwise. An ASSERT
  // inside the lambda ends only the lambda, not the loop.
  auto check = [](Status status, const char* expected, const char* key) {
    if (expected == nullptr) {
      EXPECT_FALSE(status.has_value()) << key << ": " << status->Text();
    } else {
      ASSERT_TRUE(status.has_value()) << key << " should fail with " << expected;
      EXPECT_EQ(status->Text(), expected);
    }
  };
  for (const auto& c : cases) {
    std::string s = "keep";
    std::int64_t i = 7;
    bool b = true;
    Time t = Time::FromUnix(99);
    std::optional<double> d;
    check(ReadMember(doc, c.key, s), c.asString, c.key);
    check(ReadMember(doc, c.key, i), c.asInt, c.key);
    check(ReadMember(doc, c.key, b), c.asBool, c.key);
    check(ReadMember(doc, c.key, t), c.asTime, c.key);
    check(ReadMember(doc, c.key, d), c.asDouble, c.key);
    if (c.asString) {
      EXPECT_EQ(s, "keep");
    }
    if (c.asInt) {
      EXPECT_EQ(i, 7);
    }
    if (c.asBool) {
      EXPECT_TRUE(b);
    }
    if (c.asTime) {
      EXPECT_EQ(t.Unix(), 99);
    }
    if (c.asDouble) {
      EXPECT_FALSE(d.has_value());
    }
  }
}

// Int64 targets refuse values past the signed range and any number written with a fraction or
// exponent, even 1.0 or 1e2. The message shows the number as it is held, not as written: 1e2
// appears as 100.0.
TEST(JsonReadTest, IntegersMustBeIntegralAndFitInSixtyFourBits) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"n": 9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "n" of type int64)"},
      {R"({"n": 18446744073709551615})",
       R"(json: cannot unmarshal number 18446744073709551615 into field "n" of type int64)"},
      {R"({"n": 1e2})", R"(json: cannot unmarshal number 100.0 into field "n" of type int64)"},
      {R"({"n": 1.0})", R"(json: cannot unmarshal number 1.0 into field "n" of type int64)"},
      {R"({"n": -0.5})", R"(json: cannot unmarshal number -0.5 into field "n" of type int64)"},
  };
  for (const auto& c : cases) {
    std::int64_t n = 3;
    auto status = ReadMember(mustParse(c.json), "n", n);
    ASSERT_TRUE(status.has_value()) << c.json;
    EXPECT_EQ(status->Text(), c.error);
    EXPECT_EQ(n, 3);
  }
  std::int64_t n = 0;
  // A value past every 64-bit integer arrives as a float and is refused as well.
  auto status = ReadMember(mustParse(R"({"n": 99999999999999999999})"), "n", n);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Text().starts_with("json: cannot unmarshal number ")) << status->Text();
}

// February 30 is refused with a day-range message, and a space in place of T fails too; in both
// cases t keeps its earlier value.
TEST(JsonReadTest, BadTimeTextFails) {
  Time t = Time::FromUnix(5);
  auto status = ReadMember(mustParse(R"({"t": "2024-02-30T00:00:00Z"})"), "t", t);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), R"(parsing time "2024-02-30T00:00:00Z": day out of range)");
  EXPECT_EQ(t.Unix(), 5);
  status = ReadMember(mustParse(R"({"t": "2024-02-03 00:00:00Z"})"), "t", t);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(t.Unix(), 5);
}

// Reading a member from a non-object names the kind of the whole value and the member asked for.
TEST(JsonReadTest, MembersOfSomethingOtherThanAnObjectFail) {
  std::string s = "keep";
  auto status = ReadMember(mustParse("[1]"), "s", s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), R"(json: cannot unmarshal array into an object with field "s")");
  status = ReadMember(mustParse("\"x\""), "s", s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), R"(json: cannot unmarshal string into an object with field "s")");
  // null in place of an object reads as an object without members.
  EXPECT_FALSE(ReadMember(mustParse("null"), "s", s));
  EXPECT_EQ(s, "keep");
}

// A record read through its FromJson, as the lists and nested members find it.
struct Pair {
  // Used as the record name in "value of type" errors, here through ExpectObject.
  static constexpr std::string_view kJsonType = "test.Pair";
  std::string Name;
  std::int64_t Count = 0;
};

// Accepts null or an object, then reads name and count through the chained reader, whose Done
// gives the outcome.
Status FromJson(const nlohmann::json& json, Pair& out) {
  if (auto err = ExpectObject(json, Pair::kJsonType)) return err;
  return JsonMemberReader(json)("name", out.Name)("count", out.Count).Done();
}

// Turns a status into its error text, or "ok" on success, so one EXPECT_EQ checks both outcomes.
std::string failure(const Status& status) { return status ? status->Text() : "ok"; }

// Null and objects pass. Every other kind, an overflowing number included, gets a message naming
// the record type rather than a member.
TEST(JsonReadTest, ExpectObjectTakesNullAndObjectsAndNamesTheTypeOtherwise) {
  EXPECT_EQ(failure(ExpectObject(mustParse("null"), "test.Pair")), "ok");
  EXPECT_EQ(failure(ExpectObject(mustParse("{}"), "test.Pair")), "ok");
  const std::pair<const char*, const char*> refused[] = {
      {"[]", "array"}, {"true", "bool"}, {"1", "number"}, {"1e400", "number"}, {"\"x\"", "string"}};
  for (const auto& [text, kind] : refused) {
    EXPECT_EQ(failure(ExpectObject(mustParse(text), "test.Pair")),
              std::string("json: cannot unmarshal ") + kind + " into value of type test.Pair")
        << text;
  }
}

// FindMember gives a null pointer both for a missing member and for an explicit null, so callers
// treat them alike. Only a value that is not an object fails.
TEST(JsonReadTest, FindMemberTellsAbsentAndNullFromPresent) {
  const auto object = mustParse(R"({"a":null,"b":0})");
  EXPECT_EQ(FindMember(object, "a").value(), nullptr);
  EXPECT_EQ(FindMember(object, "c").value(), nullptr);
  ASSERT_NE(FindMember(object, "b").value(), nullptr);
  EXPECT_EQ(*FindMember(object, "b").value(), 0);
  EXPECT_EQ(FindMember(mustParse("null"), "b").value(), nullptr);
  auto wrong = FindMember(mustParse("[]"), "b");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), R"(json: cannot unmarshal array into an object with field "b")");
}

// An absent or null list leaves the optional disengaged, while [] gives an engaged empty vector.
// Null elements become default values: an empty string, or a Pair with its defaults.
TEST(JsonReadTest, ListsKeepAbsentApartFromEmpty) {
  std::optional<std::vector<std::string>> texts;
  std::optional<std::vector<Pair>> pairs;
  const auto object = mustParse(R"({"none":null,"empty":[],"texts":["a",null,"b"],)"
                                R"("pairs":[{"name":"x","count":2},null]})");
  EXPECT_FALSE(ReadList(object, "none", texts));
  EXPECT_FALSE(texts.has_value());
  EXPECT_FALSE(ReadList(object, "missing", pairs, "[]test.Pair"));
  EXPECT_FALSE(pairs.has_value());
  EXPECT_FALSE(ReadList(object, "empty", texts));
  ASSERT_TRUE(texts.has_value());
  EXPECT_TRUE(texts->empty());
  EXPECT_FALSE(ReadList(object, "texts", texts));
  EXPECT_EQ(*texts, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_FALSE(ReadList(object, "pairs", pairs, "[]test.Pair"));
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].Name, "x");
  EXPECT_EQ((*pairs)[0].Count, 2);
  EXPECT_EQ((*pairs)[1].Name, "");
}

// When the member is not an array, the error names the member and the list type. When an element
// fails, it names the element's failing member. On any failure the optional stays disengaged.
TEST(JsonReadTest, ListFailuresNameTheMemberAndTheListType) {
  std::optional<std::vector<std::string>> texts;
  std::optional<std::vector<Pair>> pairs;
  const auto object = mustParse(R"({"s":"x","texts":["a",1],"pairs":[{"count":"2"}],"o":{}})");
  EXPECT_EQ(failure(ReadList(object, "s", texts)),
            R"(json: cannot unmarshal string into field "s" of type []string)");
  EXPECT_EQ(failure(ReadList(object, "texts", texts)),
            R"(json: cannot unmarshal number into field "texts" of type string)");
  EXPECT_EQ(failure(ReadList(object, "o", pairs, "[]test.Pair")),
            R"(json: cannot unmarshal object into field "o" of type []test.Pair)");
  EXPECT_EQ(failure(ReadList(object, "pairs", pairs, "[]test.Pair")),
            R"(json: cannot unmarshal string into field "count" of type int64)");
  EXPECT_FALSE(texts.has_value());
  EXPECT_FALSE(pairs.has_value());
}

// ReadRecord reads into an existing record. Null leaves it whole, and an object overwrites only
// the members it holds, so Name stays "kept" while Count becomes 3. A value of the wrong kind
// under p names the record type; a document that is not an object names the member.
TEST(JsonReadTest, NestedRecordsReadThroughTheirOwnReader) {
  Pair pair{"kept", 1};
  EXPECT_FALSE(ReadRecord(mustParse(R"({"p":null})"), "p", pair));
  EXPECT_EQ(pair.Name, "kept");
  EXPECT_FALSE(ReadRecord(mustParse(R"({"p":{"count":3}})"), "p", pair));
  EXPECT_EQ(pair.Name, "kept");
  EXPECT_EQ(pair.Count, 3);
  EXPECT_EQ(failure(ReadRecord(mustParse(R"({"p":[]})"), "p", pair)),
            "json: cannot unmarshal array into value of type test.Pair");
  EXPECT_EQ(failure(ReadRecord(mustParse("1"), "p", pair)),
            R"(json: cannot unmarshal number into an object with field "p")");
}

// One table, both directions: what the writer writes, the reader reads back as it was.
struct Sample {
  std::string Text;
  std::int64_t Count = 0;
  // Written as plain text and read back through view().
  SecretBytes Token;
  std::optional<double> Ratio;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<Pair>> Pairs;
  Pair Nested;
};

JsonValue ToJson(const Pair& value) {
  return JsonValue::Object().Add("name", value.Name).Add("count", value.Count);
}

// One table serves both directions: v is the writer or reader, and r the record. kOmitEmpty drops
// a zero count and a disengaged optional, while an engaged ratio of 0 is still written.
void fields(auto& v, RecordOf<Sample> auto& r) {
  v("text", r.Text);
  v("count", r.Count, kOmitEmpty);
  v("token", r.Token);
  v("ratio", r.Ratio, kOmitEmpty);
  v("tags", r.Tags);
  v("pairs", r.Pairs, kOmitEmpty);
  v("nested", r.Nested);
}

// Wraps fields in a lambda so it can be passed to WriteMembers, ReadMembers and ReadObject.
constexpr auto sampleTable = [](auto& v, auto& r) { fields(v, r); };

// Compact output lists members in table order. Count 0 is omitted, while ratio 0 and tags, set
// optionals, are written, and nested records and lists of records go through their own ToJson.
TEST(JsonReadTest, OneMemberTableWritesAndReadsTheSameRecord) {
  Sample sample;
  sample.Text = "t";
  sample.Token = SecretBytes("secret");
  sample.Ratio = 0;
  sample.Tags = std::vector<std::string>{"a"};
  sample.Pairs = std::vector<Pair>{{"p", 1}};
  sample.Nested = {"n", 2};
  const auto text = EncodeJson(WriteMembers(sample, sampleTable), JsonStyle::Compact);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"text":"t","token":"secret","ratio":0,"tags":["a"],)"
                   R"("pairs":[{"name":"p","count":1}],"nested":{"name":"n","count":2}})");

  Sample again;
  again.Count = 9;  // left out on writing, so kept on reading
  ASSERT_EQ(failure(ReadMembers(mustParse(*text), again, sampleTable)), "ok");
  EXPECT_EQ(again.Text, "t");
  EXPECT_EQ(again.Count, 9);
  EXPECT_EQ(again.Token.view(), "secret");
  EXPECT_EQ(again.Ratio, 0.0);
  EXPECT_EQ(again.Tags, sample.Tags);
  ASSERT_TRUE(again.Pairs.has_value());
  EXPECT_EQ(again.Pairs->at(0).Name, "p");
  EXPECT_EQ(again.Nested.Count, 2);
}

// Members are read in table order, not document order. Text, read first, is set; count then fails,
// so tags, later in the table, is never read. Null reads as an object without members, and an
// array fails naming the table's first member.
TEST(JsonReadTest, MemberTableReadsInOrderAndStopsAtTheFirstFailure) {
  Sample sample;
  EXPECT_EQ(failure(ReadMembers(mustParse(R"({"tags":{},"count":"1","text":"kept"})"), sample,
                                sampleTable)),
            R"(json: cannot unmarshal string into field "count" of type int64)");
  EXPECT_EQ(sample.Text, "kept");
  EXPECT_FALSE(sample.Tags.has_value());
  EXPECT_EQ(failure(ReadMembers(mustParse(R"({"pairs":[{"name":1}]})"), sample, sampleTable)),
            R"(json: cannot unmarshal number into field "name" of type string)");
  EXPECT_EQ(failure(ReadMembers(mustParse("null"), sample, sampleTable)), "ok");
  EXPECT_EQ(failure(ReadMembers(mustParse("[]"), sample, sampleTable)),
            R"(json: cannot unmarshal array into an object with field "text")");
}

// A record that names itself in failures, as the control plane's records do.
struct Named {
  static constexpr std::string_view kJsonType = "test.Named";
  std::string Text;
};

constexpr auto namedTable = [](auto& v, auto& r) { v("text", r.Text); };

// Gives ReadAnyMember a way to read each element of a list of Named.
Status FromJson(const nlohmann::json& json, Named& out) {
  return ReadObject(json, out, namedTable);
}

// ReadObject checks the whole value first, so a wrong kind names the record type rather than a
// member.
TEST(JsonReadTest, ReadObjectNamesTheRecordTypeForAWholeValueOfAnotherKind) {
  Named named;
  EXPECT_EQ(failure(ReadObject(mustParse("[]"), named, namedTable)),
            "json: cannot unmarshal array into value of type test.Named");
  EXPECT_EQ(failure(ReadObject(mustParse(R"({"text":"x"})"), named, namedTable)), "ok");
  EXPECT_EQ(named.Text, "x");
}

// A list is named "[]" plus its element's kJsonType. An element of the wrong kind names only the
// element type, and the list stays disengaged.
TEST(JsonReadTest, ListsOfRecordsAreNamedAfterTheirElementType) {
  std::optional<std::vector<Named>> list;
  EXPECT_EQ(failure(ReadAnyMember(mustParse(R"({"l":{}})"), "l", list)),
            R"(json: cannot unmarshal object into field "l" of type []test.Named)");
  EXPECT_EQ(failure(ReadAnyMember(mustParse(R"({"l":[{"text":"a"},"b"]})"), "l", list)),
            "json: cannot unmarshal string into value of type test.Named");
  EXPECT_FALSE(list.has_value());
}

}  // namespace
}  // namespace quelmaris
