/*
 * Tests FlagSet, a command-line parser for string, boolean, integer and float flags. Flags may
 * take one or two dashes, with values given after "=" or, except for booleans, as the next word.
 * Parse returns the words left after the first non-flag word, or an error, and writes the error
 * line and the usage listing to a diagnostics stream; a help word writes only the listing.
 * PrintUsage sorts flags by name and shows only defaults that differ from the zero value.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace quelmaris {
namespace {

using Args = std::vector<std::string>;

// A set shaped like a command's own: a text, a boolean, an integer and a float flag.
struct Sample {
  // Each Sample gets a fresh set and fresh targets, so no case sees values left by an earlier
  // parse.
  FlagSet set{"connect"};
  std::string region;
  bool allow = false;
  std::int64_t latency = 0;
  double loss = 0;

  // Defining a flag stores its default in the target at once, so the targets here start at zero or
  // empty.
  Sample() {
    set.String("region", &region, "", "地区 ID");
    set.Bool("allow-default-route", &allow, false, "允许默认路由");
    set.Int("entry-latency-ms", &latency, 0, "入口延迟");
    set.Float("entry-packet-loss-percent", &loss, 0, "丢包率");
  }
};

// This listing follows every error line. Flags are sorted by name, each with its value type unless
// boolean, and usage text sits on a tab-indented line below. No defaults appear because every
// default here is a zero value.
constexpr const char* kSampleUsage =
    "Usage of connect:\n"
    "  -allow-default-route\n"
    "    \t允许默认路由\n"
    "  -entry-latency-ms int\n"
    "    \t入口延迟\n"
    "  -entry-packet-loss-percent float\n"
    "    \t丢包率\n"
    "  -region string\n"
    "    \t地区 ID\n";

// Each case gives the arguments, the value every flag should then hold, and the words left over. A
// boolean takes a value only through "=", so "-allow-default-route false" sets true and leaves
// "false" as a rest word. Booleans accept 1, t, T, true, TRUE and True, and the matching false
// spellings. Integers allow a sign and leading zeros across the full int64 range. Floats allow a
// sign, a missing digit on either side of the dot, and exponents; 1e-400 underflows to 0. A string
// flag takes the next word even when it looks like a flag.
TEST(FlagsTest, ValueForms) {
  struct Case {
    Args args;
    std::string region;
    bool allow;
    std::int64_t latency;
    double loss;
    Args rest;
  };
  const Case cases[] = {
      {{}, "", false, 0, 0, {}},
      {{"-region", "jp"}, "jp", false, 0, 0, {}},
      {{"--region", "jp"}, "jp", false, 0, 0, {}},
      {{"--region=jp"}, "jp", false, 0, 0, {}},
      {{"-region=jp=x"}, "jp=x", false, 0, 0, {}},
      {{"-region="}, "", false, 0, 0, {}},
      {{"-region", "-allow-default-route"}, "-allow-default-route", false, 0, 0, {}},
      {{"-region", ""}, "", false, 0, 0, {}},
      {{"--allow-default-route"}, "", true, 0, 0, {}},
      {{"-allow-default-route", "false"}, "", true, 0, 0, {"false"}},
      {{"-allow-default-route=false"}, "", false, 0, 0, {}},
      {{"--allow-default-route=1"}, "", true, 0, 0, {}},
      {{"--allow-default-route=T"}, "", true, 0, 0, {}},
      {{"--allow-default-route=TRUE"}, "", true, 0, 0, {}},
      {{"--allow-default-route=True"}, "", true, 0, 0, {}},
      {{"--allow-default-route=t"}, "", true, 0, 0, {}},
      {{"--allow-default-route", "--allow-default-route=F"}, "", false, 0, 0, {}},
      {{"--allow-default-route=0"}, "", false, 0, 0, {}},
      {{"--allow-default-route=FALSE"}, "", false, 0, 0, {}},
      {{"--allow-default-route=False"}, "", false, 0, 0, {}},
      {{"--allow-default-route=f"}, "", false, 0, 0, {}},
      {{"-entry-latency-ms", "42"}, "", false, 42, 0, {}},
      {{"-entry-latency-ms=+7"}, "", false, 7, 0, {}},
      {{"-entry-latency-ms=-7"}, "", false, -7, 0, {}},
      {{"-entry-latency-ms=007"}, "", false, 7, 0, {}},
      {{"-entry-latency-ms=9223372036854775807"}, "", false, 9223372036854775807, 0, {}},
      {{"-entry-latency-ms=-9223372036854775808"},
       "",
       false,
       std::numeric_limits<std::int64_t>::min(),
       0,
       {}},
      {{"-entry-packet-loss-percent", "1.5"}, "", false, 0, 1.5, {}},
      {{"-entry-packet-loss-percent=-2e3"}, "", false, 0, -2000, {}},
      {{"-entry-packet-loss-percent=+.5"}, "", false, 0, 0.5, {}},
      {{"-entry-packet-loss-percent=5."}, "", false, 0, 5, {}},
      {{"-entry-packet-loss-percent=12"}, "", false, 0, 12, {}},
      {{"-entry-packet-loss-percent=1E2"}, "", false, 0, 100, {}},
      {{"-entry-packet-loss-percent=1e-400"}, "", false, 0, 0, {}},
      // Parsing stops at the first non-flag word, at a lone "-", and after a lone "--".
      {{"jp", "-region", "x"}, "", false, 0, 0, {"jp", "-region", "x"}},
      {{"-region", "jp", "extra", "--allow-default-route"},
       "jp",
       false,
       0,
       0,
       {"extra", "--allow-default-route"}},
      {{"-", "-region", "x"}, "", false, 0, 0, {"-", "-region", "x"}},
      {{"--", "-region", "x"}, "", false, 0, 0, {"-region", "x"}},
      {{"-allow-default-route", "--", "--"}, "", true, 0, 0, {"--"}},
      // The same flag twice: the last one wins.
      {{"-region", "a", "--region=b"}, "b", false, 0, 0, {}},
  };
  // Each case builds a fresh sample. The bracketed join makes an empty argument visible in a
  // failure message.
  for (const auto& c : cases) {
    Sample s;
    std::ostringstream diagnostics;
    auto rest = s.set.Parse(c.args, diagnostics);
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    ASSERT_TRUE(rest.has_value()) << joined << ": " << rest.error().Text();
    EXPECT_EQ(*rest, c.rest) << joined;
    EXPECT_EQ(s.region, c.region) << joined;
    EXPECT_EQ(s.allow, c.allow) << joined;
    EXPECT_EQ(s.latency, c.latency) << joined;
    EXPECT_EQ(s.loss, c.loss) << joined;
    // A successful parse writes nothing to diagnostics.
    EXPECT_EQ(diagnostics.str(), "") << joined;
  }
}

// Infinity is accepted in any letter case, as "inf" or "infinity", with an optional sign. NaN is
// accepted in any case but without a sign, and is checked with isnan because NaN never compares
// equal.
TEST(FlagsTest, FloatSpecialValues) {
  struct Case {
    const char* text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{"inf", inf},      {"Inf", inf},        {"+INF", inf},     {"-inf", -inf},
                        {"infinity", inf}, {"-Infinity", -inf}, {"+iNfInItY", inf}};
  for (const auto& c : cases) {
    Sample s;
    std::ostringstream diagnostics;
    ASSERT_TRUE(s.set.Parse({"-entry-packet-loss-percent", c.text}, diagnostics).has_value())
        << c.text;
    EXPECT_EQ(s.loss, c.value) << c.text;
  }
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    Sample s;
    std::ostringstream diagnostics;
    ASSERT_TRUE(s.set.Parse({"-entry-packet-loss-percent", nan}, diagnostics).has_value()) << nan;
    EXPECT_TRUE(std::isnan(s.loss)) << nan;
  }
}

// Every failure returns an error whose text is the first line of diagnostics, followed by the
// usage listing, and none is marked HelpRequested. Flag names are case-sensitive. Three dashes or
// an empty name is bad syntax, and a value flag at the end needs an argument. Values beyond int64
// or double, "99999999999999999999x" included, say "value out of range"; other bad values say
// "parse error". The value is quoted with escapes, as with 1\"2.
TEST(FlagsTest, ErrorsWriteTheLineAndTheListing) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Region", "x"}, "flag provided but not defined: -Region"},
      {{"-region", "x", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"---region"}, "bad flag syntax: ---region"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-region"}, "flag needs an argument: -region"},
      {{"--entry-latency-ms"}, "flag needs an argument: -entry-latency-ms"},
      {{"-allow-default-route=yes"},
       "invalid boolean value \"yes\" for -allow-default-route: parse error"},
      {{"-allow-default-route="},
       "invalid boolean value \"\" for -allow-default-route: parse error"},
      {{"-allow-default-route=tRUE"},
       "invalid boolean value \"tRUE\" for -allow-default-route: parse error"},
      {{"-entry-latency-ms", "abc"},
       "invalid value \"abc\" for flag -entry-latency-ms: parse error"},
      {{"-entry-latency-ms="}, "invalid value \"\" for flag -entry-latency-ms: parse error"},
      {{"-entry-latency-ms=1.5"}, "invalid value \"1.5\" for flag -entry-latency-ms: parse error"},
      {{"-entry-latency-ms=0x10"},
       "invalid value \"0x10\" for flag -entry-latency-ms: parse error"},
      {{"-entry-latency-ms= 1"}, "invalid value \" 1\" for flag -entry-latency-ms: parse error"},
      {{"-entry-latency-ms=-"}, "invalid value \"-\" for flag -entry-latency-ms: parse error"},
      {{"-entry-latency-ms=1\"2"},
       "invalid value \"1\\\"2\" for flag -entry-latency-ms: parse error"},
      {{"-entry-latency-ms=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -entry-latency-ms: value out of range"},
      {{"-entry-latency-ms=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -entry-latency-ms: value out of range"},
      {{"-entry-latency-ms=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -entry-latency-ms: value out of range"},
      {{"-entry-packet-loss-percent=abc"},
       "invalid value \"abc\" for flag -entry-packet-loss-percent: parse error"},
      {{"-entry-packet-loss-percent=1e"},
       "invalid value \"1e\" for flag -entry-packet-loss-percent: parse error"},
      {{"-entry-packet-loss-percent=."},
       "invalid value \".\" for flag -entry-packet-loss-percent: parse error"},
      {{"-entry-packet-loss-percent=+nan"},
       "invalid value \"+nan\" for flag -entry-packet-loss-percent: parse error"},
      {{"-entry-packet-loss-percent=infin"},
       "invalid value \"infin\" for flag -entry-packet-loss-percent: parse error"},
      {{"-entry-packet-loss-percent=1,5"},
       "invalid value \"1,5\" for flag -entry-packet-loss-percent: parse error"},
      {{"-entry-packet-loss-percent=1e400"},
       "invalid value \"1e400\" for flag -entry-packet-loss-percent: value out of range"},
      {{"-entry-packet-loss-percent=-1e400"},
       "invalid value \"-1e400\" for flag -entry-packet-loss-percent: value out of range"},
  };
  for (const auto& c : cases) {
    Sample s;
    std::ostringstream diagnostics;
    auto rest = s.set.Parse(c.args, diagnostics);
    ASSERT_FALSE(rest.has_value()) << c.error;
    EXPECT_EQ(rest.error().Text(), c.error);
    EXPECT_FALSE(rest.error().Is(Condition::HelpRequested));
    EXPECT_EQ(diagnostics.str(), c.error + "\n" + kSampleUsage);
  }
}

// The first occurrence stores 5. The second fails to parse, and the target keeps 5 rather than
// being reset or partly written.
TEST(FlagsTest, BadValueLeavesTheTargetAlone) {
  Sample s;
  std::ostringstream diagnostics;
  ASSERT_FALSE(s.set.Parse({"-entry-latency-ms=5", "-entry-latency-ms=x"}, diagnostics));
  EXPECT_EQ(s.latency, 5);
}

// A help word stops parsing wherever it appears, even after a valid flag, before an undefined one,
// or with an inline value. Diagnostics then hold only the listing, with no error line.
TEST(FlagsTest, HelpRequestPrintsOnlyTheListing) {
  for (const char* word : {"-h", "-help", "--help", "--h", "-help=1", "-h=x"}) {
    Sample s;
    std::ostringstream diagnostics;
    auto rest = s.set.Parse({"-region", "jp", word, "-bogus"}, diagnostics);
    ASSERT_FALSE(rest.has_value()) << word;
    EXPECT_EQ(rest.error().Text(), "flag: help requested");
    EXPECT_TRUE(rest.error().Is(Condition::HelpRequested)) << word;
    EXPECT_EQ(diagnostics.str(), kSampleUsage) << word;
  }
}

// Once "h" is defined, "-h" sets it like any boolean. "-help" is still undefined and remains a
// help request on the same set.
TEST(FlagsTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("x");
  bool h = false;
  set.Bool("h", &h, false, "short help");
  std::ostringstream diagnostics;
  auto rest = set.Parse({"-h"}, diagnostics);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(h);
  rest = set.Parse({"-help"}, diagnostics);
  ASSERT_FALSE(rest.has_value());
  EXPECT_TRUE(rest.error().Is(Condition::HelpRequested));
}

// Checks the listing details. A word in backquotes becomes the value name and loses its quotes.
// Multi-line usage keeps the tab indent on every line, and string defaults are quoted with
// escapes. Floats print in short form, with an exponent for 1e6 and 1e-05 but not for 123456, and
// zero defaults are left out. The one-letter boolean -v puts its usage on the same line after a
// tab.
TEST(FlagsTest, UsageListingLayout) {
  FlagSet set("tcp-relay-helper");
  std::string region, listen, empty;
  bool json = false, v = true;
  std::int64_t n = 0, count = 0;
  double x = 0, ratio = 0, big = 0, tiny = 0, small = 0;
  set.String("region", &region, "", "地区 ID");
  set.String("listen", &listen, "127.0.0.1:0", "listen `address`\nsecond line");
  set.String("q", &empty, "a\"b\n", "quoted default");
  set.Bool("json", &json, false, "输出 JSON");
  set.Bool("v", &v, true, "verbose");
  set.Int("n", &n, 5, "count");
  set.Int("count", &count, -3, "");
  set.Float("x", &x, 0, "ratio");
  set.Float("ratio", &ratio, 2.5, "r");
  set.Float("big", &big, 1e6, "b");
  set.Float("tiny", &tiny, 0.00001, "t");
  set.Float("small", &small, 123456, "s");
  std::ostringstream out;
  set.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of tcp-relay-helper:\n"
            "  -big float\n    \tb (default 1e+06)\n"
            "  -count int\n    \t (default -3)\n"
            "  -json\n    \t输出 JSON\n"
            "  -listen address\n    \tlisten address\n    \tsecond line (default \"127.0.0.1:0\")\n"
            "  -n int\n    \tcount (default 5)\n"
            "  -q string\n    \tquoted default (default \"a\\\"b\\n\")\n"
            "  -ratio float\n    \tr (default 2.5)\n"
            "  -region string\n    \t地区 ID\n"
            "  -small float\n    \ts (default 123456)\n"
            "  -tiny float\n    \tt (default 1e-05)\n"
            "  -v\tverbose (default true)\n"
            "  -x float\n    \tratio\n");
  EXPECT_EQ(listen, "127.0.0.1:0");
  EXPECT_TRUE(v);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(ratio, 2.5);
  EXPECT_EQ(set.Name(), "tcp-relay-helper");
}

// The same-line layout for a one-letter boolean applies only without a value name; "-a" takes one
// from its backquoted word, so its usage moves to the next line.
TEST(FlagsTest, OneLetterBooleanWithValueNameGoesOnItsOwnLine) {
  FlagSet set("s");
  bool a = false;
  std::string b;
  set.Bool("a", &a, false, "use `mode`");
  set.String("b", &b, "", "text");
  std::ostringstream out;
  set.PrintUsage(out);
  EXPECT_EQ(out.str(), "Usage of s:\n  -a mode\n    \tuse mode\n  -b string\n    \ttext\n");
}

// WasSet is true for flags given on the command line, even with an empty value or one equal to the
// default. It is false for defined flags left out and for undefined names.
TEST(FlagsTest, WasSetReportsOnlyFlagsOnTheCommandLine) {
  Sample s;
  std::ostringstream diagnostics;
  ASSERT_TRUE(s.set.Parse({"-region=", "--allow-default-route=false"}, diagnostics).has_value());
  EXPECT_TRUE(s.set.WasSet("region"));
  EXPECT_TRUE(s.set.WasSet("allow-default-route"));
  EXPECT_FALSE(s.set.WasSet("entry-latency-ms"));
  EXPECT_FALSE(s.set.WasSet("undefined"));
}

// Defining a flag overwrites whatever the target held with the default, before any Parse.
TEST(FlagsTest, DefaultsAreStoredWhenDefined) {
  FlagSet set("d");
  std::string text = "old";
  bool flag = false;
  std::int64_t number = 1;
  double real = 1;
  set.String("t", &text, "new", "");
  set.Bool("f", &flag, true, "");
  set.Int("n", &number, 9, "");
  set.Float("r", &real, 0.25, "");
  EXPECT_EQ(text, "new");
  EXPECT_TRUE(flag);
  EXPECT_EQ(number, 9);
  EXPECT_EQ(real, 0.25);
}

}  // namespace
}  // namespace quelmaris
