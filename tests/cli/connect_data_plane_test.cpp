/*
 * Checks that splitDefaultRoutes puts the two half-space routes in place of each IPv4 or IPv6
 * default route, at the same position and once per occurrence, and passes every other entry
 * through as given.
 */
#include "cli/connect_data_plane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmaris::cli {
namespace {

using List = std::vector<std::string>;

TEST(SplitDefaultRoutes, ReplacesBothDefaultRoutesInPlace) {
  EXPECT_EQ(splitDefaultRoutes({"0.0.0.0/0", "::/0", "10.0.0.0/8"}),
            (List{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "10.0.0.0/8"}));
}

TEST(SplitDefaultRoutes, ComparesTrimmedButKeepsOtherEntriesUntouched) {
  EXPECT_EQ(splitDefaultRoutes({" 10.1.0.0/16", "\t0.0.0.0/0 ", " ::/0\n", "0.0.0.0/00"}),
            (List{" 10.1.0.0/16", "0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "0.0.0.0/00"}));
}

TEST(SplitDefaultRoutes, EmptyAndRepeatedEntries) {
  EXPECT_EQ(splitDefaultRoutes({}), List{});
  EXPECT_EQ(splitDefaultRoutes({"0.0.0.0/0", "0.0.0.0/0"}),
            (List{"0.0.0.0/1", "128.0.0.0/1", "0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(splitDefaultRoutes({"10.64.0.1/32"}), List{"10.64.0.1/32"});
}

}  // namespace
}  // namespace quelmaris::cli
