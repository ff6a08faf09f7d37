#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace quelmaris {
namespace {

struct Case {
  std::string input;
  std::string output;
};

TEST(StringsTest, TrimSpace) {
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r abc \t\n\v\f\r ", "abc"},
      {"  a b  ", "a b"},
      {"   ", ""},
      {"\xC2\x85x\xC2\xA0", "x"},                      // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80", "x"},              // U+1680, U+2000
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+200A, U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},  // U+202F, U+205F, U+3000
      {"\xE3\x80\x80中文\xE3\x80\x80", "中文"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not a space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte-order mark
      {" \xff ", "\xff"},
      {" \xA0", "\xA0"},   // a lone continuation byte is not U+00A0
      {"x\xC2", "x\xC2"},  // a cut sequence stays
      {"\x1c\x1fx", "\x1c\x1fx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.input), c.output) << Quote(c.input);
  }
}

TEST(StringsTest, Quote) {
  const Case cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"中文 é ü ✓", "\"中文 é ü ✓\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji are printable
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD is printable
      {"\xC2\xA0", R"("\u00a0")"},                   // spaces other than U+0020 are escaped
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xAD", R"("\u00ad")"},  // soft hyphen: a format character
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.input), c.output) << c.output;
  }
}

TEST(StringsTest, PrefixSuffixAndLowerCase) {
  EXPECT_TRUE(HasPrefix("--region", "--"));
  EXPECT_TRUE(HasPrefix("x", ""));
  EXPECT_FALSE(HasPrefix("-", "--"));
  EXPECT_TRUE(HasSuffix("tcp-relay.log", ".log"));
  EXPECT_FALSE(HasSuffix("log", ".log"));
  EXPECT_EQ(ToLowerASCII("ABC xyz-09 ÄÉ"), "abc xyz-09 ÄÉ");
}

TEST(StringsTest, ASCIIDigitsOnly) {
  for (char c : std::string("0123456789")) EXPECT_TRUE(IsASCIIDigit(c)) << c;
  // Neighbours of the range, a full-width digit's first byte, and signs.
  for (char c : std::string("/:aA+- \xef\xbc\x00", 10)) {
    EXPECT_FALSE(IsASCIIDigit(c)) << Quote(std::string(1, c));
  }
}

TEST(StringsTest, EqualFoldASCIIFoldsLettersOnly) {
  EXPECT_TRUE(EqualFoldASCII("QuelmarisVPN", "quelmarisvpn"));
  EXPECT_TRUE(EqualFoldASCII("InterfaceAlias", "INTERFACEALIAS"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  // "@" and "`" sit next to the letters but are not letters; non-ASCII is compared as bytes.
  EXPECT_FALSE(EqualFoldASCII("@", "`"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));
  EXPECT_FALSE(EqualFoldASCII("Ä", "ä"));
  EXPECT_TRUE(EqualFoldASCII("ÄX", "Äx"));
}

TEST(StringsTest, HasControlCharacter) {
  EXPECT_FALSE(HasControlCharacter(""));
  EXPECT_FALSE(HasControlCharacter("token-3f9a1c_~!. ÄÉ"));
  for (const std::string& text :
       {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("\t"),
        std::string("x\x7f"), std::string("\x1b[2J")}) {
    EXPECT_TRUE(HasControlCharacter(text)) << Quote(text);
  }
}

// What the server sends may be printed on a terminal: no escape sequence may get through.
TEST(StringsTest, ReplaceControlCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"sg-central", "sg-central"},
      {"地区 ä", "地区 ä"},
      {"\x1b[31mred\x1b[0m", "\uFFFD[31mred\uFFFD[0m"},
      {"a\r\nb\tc", "a\uFFFD\uFFFDb\uFFFDc"},
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"\x7f", "\uFFFD"},
      {"\xc2\x9b"
       "2J",
       "\uFFFD"
       "2J"},  // U+009B, the one-character escape introducer
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceControlCharacters(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace quelmaris
