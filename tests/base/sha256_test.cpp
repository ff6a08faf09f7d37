/*
 * Runs Sha256Hex over fixed inputs and compares its lower-case hex output with the expected
 * digests.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quelmaris {
namespace {

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // Inputs cover empty text, a short string, a message longer than one 64-byte block, a million
  // bytes, an embedded NUL and multi-byte UTF-8 text.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"中文", "72726d8818f693066ceb69afa364218b692e62ea92b385782363780f47529c21"},
  };
  for (const auto& c : cases) {
    // The failure message shows the input's size instead of the input, since one input is a
    // million bytes.
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << c.input.size();
  }
}

}  // namespace
}  // namespace quelmaris
