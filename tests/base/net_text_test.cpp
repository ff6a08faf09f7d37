/*
 * Tests the URL and host text helpers. These cover byte classification (hex digits, host bytes,
 * control bytes), percent escaping and its check, and splitters that each cut one layer of a URL
 * text. SplitURL separates scheme, query and fragment, SplitAuthority takes the "//" authority
 * from the rest, and SplitHostPort/SplitHostOptionalPort separate host and port. ParsePort and
 * ParseIPLiteral read the final pieces. Several cases show the splitters cut only at delimiters
 * and leave the bytes of each piece for later checks to judge.
 */
#include "base/net_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"

namespace quelmaris {
namespace {

TEST(NetText, HexDigitValue) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These are the neighbours of each accepted range: '/' and ':' around the digits, '@' and '`'
  // before the letters, and 'g'/'G' after them. A NUL and a high byte are also included. Quote
  // makes unprintable bytes readable in the failure message.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << Quote(std::string(1, c));
  }
}

TEST(NetText, PercentEscapeEscapesWhatTheRuleNamesInUpperCaseHex) {
  // The predicate decides each byte. A chosen byte becomes '%' plus two uppercase hex digits, e.g.
  // space gives %20 and 0x7F gives %7F. The trailing '%' stays, because the rule does not name it.
  const auto highAndSpace = [](unsigned char c) { return c >= 0x80 || c == ' '; };
  EXPECT_EQ(PercentEscape("a b\xe8\xae\xbe%", highAndSpace), "a%20b%E8%AE%BE%");
  EXPECT_EQ(PercentEscape(std::string("\x00\x7f", 2), [](unsigned char) { return true; }),
            "%00%7F");
  EXPECT_EQ(PercentEscape("", highAndSpace), "");
}

TEST(NetText, HasValidPercentEscapes) {
  for (const char* good : {"", "a", "%00", "%fF", "a%20b%e8", "%41%42"}) {
    EXPECT_TRUE(HasValidPercentEscapes(good)) << good;
  }
  // Every '%' needs two hex digits after it, in either case. "%%41" fails because the first '%' is
  // followed by '%'.
  for (const char* bad : {"%", "%4", "a%", "%g0", "%0g", "%%41", "%41%"}) {
    EXPECT_FALSE(HasValidPercentEscapes(bad)) << bad;
  }
}

TEST(NetText, URLHostBytesAndOptionalPorts) {
  // Accepted bytes include ':' and brackets, for bracketed literals, and also '<', '>', '"' and
  // any byte from 0x80 up. The rejected set is built with an explicit length of 15 so its final
  // NUL is tested too.
  for (char c : std::string("azAZ09-._~!$&'()*+,;=:[]<>\"\x80\xff")) {
    EXPECT_TRUE(IsURLHostByte(static_cast<unsigned char>(c))) << Quote(std::string(1, c));
  }
  for (char c : std::string("%/?#@ \\^`{|}\x7f\x01\x00", 15)) {
    EXPECT_FALSE(IsURLHostByte(static_cast<unsigned char>(c))) << Quote(std::string(1, c));
  }
  // IsOptionalPort takes empty text, or a ':' followed by ASCII digits only. It does no range
  // check, so ":000065536" passes.
  for (const char* good : {"", ":", ":0", ":443", ":000065536"}) {
    EXPECT_TRUE(IsOptionalPort(good)) << good;
  }
  for (const char* bad : {"443", ": 1", ":+1", ":-1", ":1a", "::1"}) {
    EXPECT_FALSE(IsOptionalPort(bad)) << bad;
  }
}

TEST(NetText, ControlBytes) {
  // Control bytes are those below 0x20, plus 0x7F. Bytes 0x80 and above, space and '~' are not.
  EXPECT_FALSE(HasURLControlBytes("https://h/\x80 ~"));
  EXPECT_TRUE(HasURLControlBytes("https://h/\x7f"));
  EXPECT_TRUE(HasURLControlBytes(std::string("a\0b", 3)));
  EXPECT_TRUE(HasURLControlBytes("a\nb"));
  EXPECT_TRUE(HasURLControlBytes("\x1f"));
}

TEST(NetText, SplitURLCutsAtTheDelimitersOnly) {
  struct Case {
    const char* text;
    const char* scheme;
    bool emptyScheme;
    const char* rest;
    std::optional<const char*> query;
    std::optional<const char*> fragment;
  };
  // A scheme must start with a letter and end at a ':' before any '#'. "1a:b" and "ab#c:d"
  // therefore have none. A leading ':' sets emptyScheme and stays in rest. The query runs from the
  // first '?' to the first '#', and the fragment keeps everything after '#', even a '?'. Presence
  // flags are separate from the text, so "h/p?" has a present, empty query.
  const Case cases[] = {
      {"wss://u@h:1/p?q=1#f", "wss", false, "//u@h:1/p", "q=1", "f"},
      {"HTTPS://h", "HTTPS", false, "//h", std::nullopt, std::nullopt},
      {"a+b-c.d:x", "a+b-c.d", false, "x", std::nullopt, std::nullopt},
      {"h/p?", "", false, "h/p", "", std::nullopt},
      {"x:#", "x", false, "", std::nullopt, ""},
      {"x:p#a?b", "x", false, "p", std::nullopt, "a?b"},
      {"1a:b", "", false, "1a:b", std::nullopt, std::nullopt},  // a scheme starts with a letter
      {"ab#c:d", "", false, "ab", std::nullopt, "c:d"},
      {":x?y#%zz", "", true, ":x", "y", "%zz"},
      {"", "", false, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const URLParts parts = SplitURL(c.text);
    EXPECT_EQ(parts.scheme, c.scheme) << c.text;
    EXPECT_EQ(parts.emptyScheme, c.emptyScheme) << c.text;
    EXPECT_EQ(parts.rest, c.rest) << c.text;
    EXPECT_EQ(parts.hasQuery, c.query.has_value()) << c.text;
    if (c.query) {
      EXPECT_EQ(parts.query, *c.query) << c.text;
    }
    EXPECT_EQ(parts.hasFragment, c.fragment.has_value()) << c.text;
    if (c.fragment) {
      EXPECT_EQ(parts.fragment, *c.fragment) << c.text;
    }
  }
}

TEST(NetText, SplitAuthorityTakesTheLastAtAndTheFirstSlash) {
  // Text without a leading "//" gives nullopt. Userinfo ends at the last '@', so "a@b" is kept
  // whole. The host-port ends at the first '/', and the path keeps that slash. "//@/" shows
  // hasUserinfo can be true with empty userinfo.
  EXPECT_FALSE(SplitAuthority("/h/p"));
  EXPECT_FALSE(SplitAuthority("h/p"));
  auto a = SplitAuthority("//a@b@h:1/p/q");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->hasUserinfo);
  EXPECT_EQ(a->userinfo, "a@b");
  EXPECT_EQ(a->hostPort, "h:1");
  EXPECT_EQ(a->path, "/p/q");
  a = SplitAuthority("//[::1]");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->hasUserinfo);
  EXPECT_EQ(a->hostPort, "[::1]");
  EXPECT_EQ(a->path, "");
  a = SplitAuthority("//@/");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->hasUserinfo);
  EXPECT_EQ(a->userinfo, "");
  EXPECT_EQ(a->hostPort, "");
  EXPECT_EQ(a->path, "/");
}

struct SplitCase {
  const char* text;
  const char* host;  // nullptr: refused
  const char* port;
};

// Runs either splitter over a case table. The ASSERT stops a case before parts is dereferenced
// when a split is refused unexpectedly.
void expectSplits(std::optional<HostPort> (*split)(std::string_view),
                  std::span<const SplitCase> cases) {
  for (const SplitCase& c : cases) {
    const auto parts = split(c.text);
    if (!c.host) {
      EXPECT_FALSE(parts) << c.text;
      continue;
    }
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
  }
}

TEST(NetText, SplitHostPort) {
  // A colon is required here. Brackets are stripped, and ':' must follow ']' directly. Without
  // brackets, more than one colon is refused, as in "::1:80". The port text is not checked, so
  // "[a]:1]" gives the port "1]".
  const SplitCase cases[] = {
      {"example.com:443", "example.com", "443"},
      {"[::1]:80", "::1", "80"},
      {":80", "", "80"},
      {"h:", "h", ""},
      {"[]:", "", ""},
      {"a]b:1", "a]b", "1"},  // stray brackets are left for the caller's own rules
      {"[a]:1]", "a", "1]"},
      {"h", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"[::1]80", nullptr, nullptr},
      {"[::1]:8:0", nullptr, nullptr},
      {"[::1:80", nullptr, nullptr},
  };
  expectSplits(SplitHostPort, cases);
}

TEST(NetText, SplitHostOptionalPort) {
  // Unlike SplitHostPort, the port is optional here and must be ASCII digits only, so "h:x" is
  // refused while "a:b:" is accepted with an empty port. The bracketed "%25en0" text is kept as
  // written.
  const SplitCase cases[] = {
      {"example.com", "example.com", ""},
      {"example.com:443", "example.com", "443"},
      {"example.com:", "example.com", ""},
      {"[::1]", "::1", ""},
      {"[::1]:8443", "::1", "8443"},
      {"[::1]:", "::1", ""},
      {"[fe80::1%25en0]:443", "fe80::1%25en0", "443"},
      {"", "", ""},
      {":80", "", "80"},
      {"[]", "", ""},
      {"[]:1", "", "1"},
      // Outside brackets the port starts at the last colon; the host's bytes are the caller's.
      {"a:b:1", "a:b", "1"},
      {"a]b:1", "a]b", "1"},
      {"::1", ":", "1"},          // the last colon, followed by digits: ":1" reads as the port
      {"h:65536", "h", "65536"},  // the range is the port reader's to judge
      // The bracket closes at the first "]", and only a port may follow it.
      {"[a]b]:1", nullptr, nullptr},
      {"[::1]]", nullptr, nullptr},
      {"[a]:1]", nullptr, nullptr},
      {"[::1]x", nullptr, nullptr},
      {"[::1]80", nullptr, nullptr},
      {"[::1]:8:0", nullptr, nullptr},
      {"[::1", nullptr, nullptr},
      {"[", nullptr, nullptr},
      {"h:x", nullptr, nullptr},
      {"h:+1", nullptr, nullptr},
      {"h: 1", nullptr, nullptr},
      {"a:b:", "a:b", ""},
      {"h:1:x", nullptr, nullptr},
  };
  expectSplits(SplitHostOptionalPort, cases);
}

TEST(NetText, ParsePort) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // A port is one to five ASCII digits with a value up to 65535. Leading zeros count toward the
  // five. Signs, spaces, a hex prefix and full-width digits are refused.
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"443", 443},
      {"65535", 65535},
      {"00080", 80},  // leading zeros within five digits
      {"00000", 0},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"000080", std::nullopt},  // more than five digits, whatever their value
      {"100000", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8 0", std::nullopt},
      {"0x50", std::nullopt},
      {"８０", std::nullopt},  // full-width digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePort(c.text), c.port) << c.text;
  }
}

TEST(NetText, ParseIPLiteralGivesTheBytes) {
  using Bytes = std::vector<std::uint8_t>;
  // IPv4 gives four bytes and IPv6 sixteen, with each 16-bit group written high byte first. Hex is
  // case-insensitive, "::" fills any run of zero groups, and a dotted tail fills the last four
  // bytes.
  EXPECT_EQ(ParseIPLiteral("198.51.100.20"), (Bytes{198, 51, 100, 20}));
  EXPECT_EQ(ParseIPLiteral("0.0.0.0"), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(ParseIPLiteral("::"), Bytes(16, 0));
  Bytes loopback(16, 0);
  // The last byte of the 16 is set to 1 for the loopback address.
  loopback[15] = 1;
  EXPECT_EQ(ParseIPLiteral("::1"), loopback);
  EXPECT_EQ(ParseIPLiteral("0:0:0:0:0:0:0:1"), loopback);
  EXPECT_EQ(ParseIPLiteral("::ffff:192.0.2.1"),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}));
  EXPECT_EQ(ParseIPLiteral("2001:DB8::a:b"),
            (Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x0b}));
  EXPECT_EQ(ParseIPLiteral("1::"), (Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ParseIPLiteral("1:2:3:4:5:6:1.2.3.4"),
            (Bytes{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}));
  for (const char* bad : {"",
                          "localhost",
                          "1.2.3",
                          "1.2.3.4.5",
                          "01.2.3.4",
                          "1.2.3.256",
                          "1.2.3.4 ",
                          ":",
                          ":::",
                          "1:::2",
                          "1::2::3",
                          "12345::",
                          "1:2:3:4:5:6:7:8:9",
                          "1:2:3:4:5:6:7::8",
                          "1:2:3:4:5:6:7",
                          "1:2:3:4:5:6:7:",
                          ":1:2:3:4:5:6:7",
                          "g::1",
                          "1:2:3:4:5:1.2.3.4",
                          "::1.2.3",
                          "::1.2.3.4:1",
                          "fe80::1%eth0",
                          "[::1]",
                          "1.2.3.4:80"}) {
    EXPECT_FALSE(ParseIPLiteral(bad)) << bad;
  }
}

}  // namespace
}  // namespace quelmaris
