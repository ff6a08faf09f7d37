// Password from a reader: the length limit, line-break stripping and the error texts.
#include "cli/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace quelmaris::cli {
namespace {

// Hands out `input` in pieces of at most `chunk` bytes and counts what was taken.
struct ScriptedReader {
  // With failAfterInput set, the call after the whole input has been handed out returns a failure
  // with that text instead of a count of 0, so a read error can follow some bytes or none.
  ScriptedReader(std::string input, std::size_t chunk,
                 std::optional<std::string> failAfterInput = std::nullopt)
      : input(std::move(input)), chunk(chunk), failAfterInput(std::move(failAfterInput)) {}

  std::string input;
  std::size_t chunk;
  std::optional<std::string> failAfterInput;
  std::size_t consumed = 0;

  // The lambda captures this, so the ScriptedReader must outlive the reader it returns. Each call
  // copies min(buffer size, chunk, bytes left), e.g. 100000 bytes at chunk 3000 into a 4097-byte
  // buffer gives 3000 then 1097.
  ByteReader Reader() {
    return [this](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
      // Input left unread never triggers the failure; it is only reported at the end of the input,
      // in place of the 0 that marks end of input.
      if (consumed == input.size() && failAfterInput) return Fail(*failAfterInput);
      const std::size_t n = std::min({buffer.size(), chunk, input.size() - consumed});
      std::memcpy(buffer.data(), input.data() + consumed, n);
      consumed += n;
      return n;
    };
  }
};

TEST(ReadPasswordFromReader, StripsOnlyTrailingLineBreaks) {
  struct Case {
    std::string input;
    std::string password;
  };
  // Only line breaks at the end go; leading and inner breaks, spaces and tabs stay, and 4096 bytes
  // is still accepted once its breaks are stripped.
  const Case cases[] = {
      {"secret", "secret"},
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret\r\n\r\n\n\r", "secret"},
      {"first\nsecond\n", "first\nsecond"},
      {"\r\nlead", "\r\nlead"},
      {"  spaced  \n", "  spaced  "},
      {"tab\t\n", "tab\t"},
      {std::string(4096, 'a') + "\n", std::string(4096, 'a')},
      {std::string(4096, 'a') + "\r\n", std::string(4096, 'a')},
      {std::string(4095, 'a') + "\n\n\n", std::string(4095, 'a')},
      {"x", "x"},
  };
  for (const Case& c : cases) {
    // Chunks of 1, 7 and 1 MiB split the same input differently, e.g. "\r\n" across two reads at
    // chunk 1, so the result must not depend on how reads arrive.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      ScriptedReader reader{c.input, chunk};
      auto password = readPasswordFromReader(reader.Reader());
      ASSERT_TRUE(password.has_value()) << "case of " << c.input.size() << " bytes";
      EXPECT_TRUE(password->view() == c.password) << "case of " << c.input.size() << " bytes";
    }
  }
}

TEST(ReadPasswordFromReader, RefusesEmptyAndOverlongInput) {
  struct Case {
    std::string input;
    std::string error;
  };
  // 4096 bytes plus "b" refuses because the 4097th byte is not a line break; only line breaks make
  // an empty password.
  const Case cases[] = {
      {"", "密码不能为空"},
      {"\n", "密码不能为空"},
      {"\r\n\r\n\n", "密码不能为空"},
      {std::string(4097, 'a'), "密码长度超过限制"},
      {std::string(4097, 'a') + "\n", "密码长度超过限制"},
      {std::string(4096, 'a') + "b\n", "密码长度超过限制"},
      {std::string(100000, 'a'), "密码长度超过限制"},
  };
  for (const Case& c : cases) {
    ScriptedReader reader{c.input, 1000};
    auto password = readPasswordFromReader(reader.Reader());
    ASSERT_FALSE(password.has_value()) << "case of " << c.input.size() << " bytes";
    EXPECT_EQ(password.error().Text(), c.error);
  }
}

TEST(ReadPasswordFromReader, ReadsAtMost4097Bytes) {
  ScriptedReader reader{std::string(100000, 'a'), 3000};
  EXPECT_FALSE(readPasswordFromReader(reader.Reader()).has_value());
  // 4097 bytes (3000 then 1097) are enough to know the limit of 4096 is passed, so the rest stays
  // unread.
  EXPECT_EQ(reader.consumed, 4097u);

  // A line feed in byte 4,097 is read and stripped; nothing after it is taken.
  ScriptedReader exact{std::string(4096, 'a') + "\nmore", 1 << 20};
  auto password = readPasswordFromReader(exact.Reader());
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(password->size(), 4096u);
  // 4097 bytes are taken, so "more" after the line feed is never read even though the 1 MiB chunk
  // could hold it.
  EXPECT_EQ(exact.consumed, 4097u);
}

TEST(ReadPasswordFromReader, WrapsReadErrors) {
  // Both with no input and with "partial" already taken, the failure replaces any bytes read and
  // keeps the reader's error as Cause.
  for (const std::string input : {"", "partial"}) {
    ScriptedReader reader{input, 1 << 20, "Input/output error"};
    auto password = readPasswordFromReader(reader.Reader());
    ASSERT_FALSE(password.has_value());
    EXPECT_EQ(password.error().Text(), "从标准输入读取密码: Input/output error");
    ASSERT_NE(password.error().Cause(), nullptr);
    EXPECT_EQ(password.error().Cause()->Text(), "Input/output error");
  }
}

}  // namespace
}  // namespace quelmaris::cli
