#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"
#include "sys/files.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {
namespace {

// Error texts are printed as one line of UTF-8 after "错误： ": no line break, no code-page bytes.
void expectOneLineOfUTF8(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_TRUE(ValidUTF8(text)) << text;
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_NE(text.back(), ' ') << text;
}

TEST(WindowsMessage, SystemCodesGiveTheirMessageOnOneLine) {
  for (const std::uint32_t code : {2u, 5u, 87u, 10054u, 10061u}) {
    const std::string message = WindowsMessage(code);
    expectOneLineOfUTF8(message);
    EXPECT_NE(message, "Windows error " + std::to_string(code)) << "no message for " << code;
  }
}

TEST(WindowsMessage, CodeWithoutMessageIsNamedByNumber) {
  EXPECT_EQ(WindowsMessage(0x2FFFFFF0u), "Windows error 805306352");
}

TEST(WindowsError, PutsWhatInFrontAndKeepsTheMissingFileCondition) {
  const Error error = WindowsError(2, "open C:\\none");
  EXPECT_EQ(error.Text(), "open C:\\none: " + WindowsMessage(2));
  EXPECT_TRUE(error.Is(Condition::NotExist));
  EXPECT_FALSE(WindowsError(5, "open").Is(Condition::NotExist));
}

TEST(WindowsError, WinHTTPCodesTakeTheirMessageFromWinHTTP) {
  // The program has winhttp.dll loaded whenever WinHTTP can fail. Wine's has no message table,
  // so there the code is named as a WinHTTP one.
  ASSERT_NE(::LoadLibraryW(L"winhttp.dll"), nullptr);
  const Error error = WindowsError(12029, "send");
  expectOneLineOfUTF8(error.Text());
  EXPECT_TRUE(error.Text().starts_with("send: ")) << error.Text();
  EXPECT_NE(error.Text(), "send: " + WindowsMessage(12029)) << "the system table has none of them";
}

TEST(WindowsError, FileErrorsCarryTheSystemMessage) {
  auto missing = ReadFile("C:\\quelmaris-no-such-folder\\none.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(Condition::NotExist));
  expectOneLineOfUTF8(missing.error().Text());
  EXPECT_NE(missing.error().Text().find(WindowsMessage(3)), std::string::npos)
      << missing.error().Text();
}

}  // namespace
}  // namespace quelmaris::sys
