/*
 * Checks ReconnectBackoff's reconnect waits: Nominal gives the uncapped-then-capped wait for an
 * attempt number, Jittered shortens a nominal wait by a random fraction of at most a fifth, and
 * Next walks the attempts in order, jittering each from its seeded random source. Reset sends Next
 * back to the first attempt. The tests pin the exact numbers of both pure functions and only the
 * bounds of the seeded sequence.
 */
#include "tcprelay/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

namespace quelmaris::tcprelay {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoff, NominalWaitsDoubleFromOneSecondUpToThirty) {
  // Attempt n waits 1000 << n ms until that passes 30000; attempt 5 would be 32000, so it and
  // every later attempt are capped.
  const std::vector<long long> expected = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (unsigned attempt = 0; attempt < expected.size(); ++attempt) {
    EXPECT_EQ(ReconnectBackoff::Nominal(attempt).count(), expected[attempt]) << attempt;
  }
  // Far past the cap no shift overflows.
  EXPECT_EQ(ReconnectBackoff::Nominal(64), milliseconds(30000));
  // ~0U is the largest attempt number, far beyond any shift width.
  EXPECT_EQ(ReconnectBackoff::Nominal(~0U), milliseconds(30000));
}

TEST(ReconnectBackoff, JitterShortensByAtMostAFifth) {
  struct Case {
    long long nominal;
    double fraction;
    long long expected;
  };
  // The shortening is nominal times fraction divided by five: 1000 at 0.5 loses 100. At 0.999999
  // it loses 199.9998, and the expected 801 shows that the result is rounded up rather than
  // truncated to 800. Fractions above 1 act as 1 and negative ones as 0.
  for (const Case& c : std::vector<Case>{{1000, 0.0, 1000},
                                         {1000, 0.5, 900},
                                         {1000, 0.999999, 801},
                                         {30000, 0.0, 30000},
                                         {30000, 1.0, 24000},
                                         {30000, 7.0, 24000},
                                         {30000, -1.0, 30000}}) {
    EXPECT_EQ(ReconnectBackoff::Jittered(milliseconds(c.nominal), c.fraction).count(), c.expected)
        << c.nominal << " " << c.fraction;
  }
}

TEST(ReconnectBackoff, EveryWaitLiesWithinItsStepsBoundsAndTheWaitsVary) {
  for (std::uint64_t seed : {1ULL, 2ULL, 77ULL}) {
    ReconnectBackoff backoff(seed);
    std::set<long long> seen;
    for (unsigned attempt = 0; attempt < 40; ++attempt) {
      const auto nominal = ReconnectBackoff::Nominal(attempt);
      const auto wait = backoff.Next();
      EXPECT_LE(wait, nominal) << attempt;
      // Four fifths of the nominal is the lower bound; at the cap that is 24000.
      EXPECT_GE(wait.count(), nominal.count() * 4 / 5) << attempt;
      // Attempts 5 to 39 are at the cap, 35 waits in all.
      if (nominal == ReconnectBackoff::kLongest) seen.insert(wait.count());
    }
    // The random part is there: 35 waits at the cap are not all the same.
    EXPECT_GT(seen.size(), 10u) << seed;
  }
}

TEST(ReconnectBackoff, ResetStartsAgainAtOneSecond) {
  ReconnectBackoff backoff(5);
  for (int i = 0; i < 7; ++i) (void)backoff.Next();
  // After seven calls the eighth is attempt 7, nominal 30000, so it is at least 24000.
  EXPECT_GE(backoff.Next().count(), 24000);
  backoff.Reset();
  const auto first = backoff.Next();
  EXPECT_LE(first.count(), 1000);
  EXPECT_GE(first.count(), 800);
  const auto second = backoff.Next();
  EXPECT_LE(second.count(), 2000);
  EXPECT_GE(second.count(), 1600);
}

TEST(ReconnectBackoff, SeededFromTheSystemTheFirstWaitIsStillAboutOneSecond) {
  // Constructed without a seed, so the random source is seeded from the system.
  ReconnectBackoff backoff;
  const auto first = backoff.Next();
  EXPECT_LE(first.count(), 1000);
  EXPECT_GE(first.count(), 800);
}

}  // namespace
}  // namespace quelmaris::tcprelay
