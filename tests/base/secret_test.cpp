/*
 * Checks that SecretBytes can be filled from strings, raw bytes and single bytes, then wiped,
 * resized and moved, and that SecureWipe zeroes a raw buffer in place.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace quelmaris {
namespace {

TEST(SecretTest, WipeEmptiesTheBuffer) {
  SecretBytes secret("hunter2");
  ASSERT_EQ(secret.size(), 7u);
  EXPECT_EQ(secret.view(), "hunter2");
  // Wipe leaves the buffer empty but still usable: a later Append starts from nothing.
  secret.Wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.size(), 0u);
  EXPECT_EQ(secret.view(), "");
  secret.Append("new");
  EXPECT_EQ(secret.view(), "new");
}

TEST(SecretTest, SecureWipeZeroesMemory) {
  std::uint8_t buffer[16];
  for (auto& b : buffer) b = 0xAB;
  SecureWipe(buffer, sizeof buffer);
  for (auto b : buffer) EXPECT_EQ(b, 0);
  // A null pointer with length zero must be accepted.
  SecureWipe(nullptr, 0);
}

TEST(SecretTest, AppendResizeAndMove) {
  SecretBytes secret;
  const std::uint8_t raw[] = {1, 2, 3};
  secret.Append(raw, sizeof raw);
  secret.PushBack(4);
  // 3 raw bytes, 1 pushed byte and 2 string bytes give 6, in that order.
  secret.Append("xy");
  ASSERT_EQ(secret.size(), 6u);
  EXPECT_EQ(secret.data()[3], 4);
  secret.Resize(2);
  EXPECT_EQ(secret.size(), 2u);

  SecretBytes moved(std::move(secret));
  EXPECT_EQ(moved.size(), 2u);
  SecretBytes other("old secret");
  // Move-assignment replaces the 10 existing bytes with the 2 that were moved in.
  other = std::move(moved);
  EXPECT_EQ(other.size(), 2u);
  EXPECT_EQ(other.data()[0], 1);
}

}  // namespace
}  // namespace quelmaris
