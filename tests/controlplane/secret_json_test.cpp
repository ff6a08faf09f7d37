#include "controlplane/secret_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace quelmaris::controlplane {
namespace {

// The login body is written by hand into wiping memory; it must read exactly as the JSON
// writer would have written it.
TEST(AppendJsonString, MatchesTheJsonWriter) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  const std::string cases[] = {
      "",
      "plain",
      "  spaced  ",
      "quote\" backslash\\ slash/",
      "<script>&amp;</script>",
      "\b\f\n\r\t\v\x01\x1f\x7f",
      "密码🔑",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "\xff\xfe broken \xc3",
      "\xed\xa0\x80 surrogate",
      everyByte,
  };
  for (const auto& text : cases) {
    SecretBytes out;
    AppendJsonString(out, text);
    EXPECT_EQ(out.view(), EncodeJson(JsonValue(text), JsonStyle::Compact).value());
  }
}

}  // namespace
}  // namespace quelmaris::controlplane
