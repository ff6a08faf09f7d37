/*
 * Tests maskEmail, which trims the input, keeps the first character of the local part and the text
 * after the last at sign, and returns empty when either side is empty. Also checks that
 * toolchainVersion names the compiler that built the test.
 */
#include "cli/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmaris::cli {
namespace {

TEST(MaskEmailTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The first character is a whole code point, so CJK and emoji keep all their bytes, while an
  // invalid or cut-off lead byte becomes U+FFFD (EF BF BD); "x@@y" shows that the split falls at
  // the last at sign.
  const std::vector<Case> cases = {
      {"alice@example.com", "a***@example.com"},
      {"a@example.com", "a***@example.com"},
      {"  bob@example.org\t\n", "b***@example.org"},
      {"Bob.Smith+vpn@Mail.Example.COM", "B***@Mail.Example.COM"},
      {"weird@local@example.com", "w***@example.com"},
      {"@example.com", ""},
      {"alice@", ""},
      {"alice@example.com@", ""},
      {"no-at-sign", ""},
      {"", ""},
      {"   ", ""},
      {"@", ""},
      {" @x ", ""},
      {"张三@例子.中国", "张***@例子.中国"},
      {"😀smile@example.com", "😀***@example.com"},
      {"\xff"
       "abc@example.com",
       "\xef\xbf\xbd***@example.com"},
      {"\xe5\xbc"
       "@example.com",
       "\xef\xbf\xbd***@example.com"},
      {"x@@y", "x***@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskEmail(c.in), c.out) << c.in;
}

TEST(ToolchainVersionTest, NamesCompilerAndVersion) {
  const std::string version = toolchainVersion();
#if defined(__clang__)
  EXPECT_TRUE(version.starts_with("clang++ ")) << version;
#elif defined(__GNUC__)
  EXPECT_TRUE(version.find("g++ " + std::to_string(__GNUC__) + ".") != std::string::npos)
      << version;
#endif
}

}  // namespace
}  // namespace quelmaris::cli
