#include "base/poll_schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quelmaris {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using Clock = Context::Clock;
using std::chrono::milliseconds;

// A clock that only moves when the wait sleeps or a poll takes time, so every figure is exact.
struct FakeWall {
  Clock::time_point now{};
  std::optional<Clock::time_point> endsAt;  // the context's end, when it has one
  int sleeps = 0;
};

struct FakeTimer {
  FakeWall* wall;
  Clock::time_point Now() const { return wall->now; }
  bool Done() const { return wall->endsAt && wall->now >= *wall->endsAt; }
  void Sleep(Clock::duration duration) const {
    wall->now += duration;
    ++wall->sleeps;
  }
};

// A wait for an event at `eventAt` (from the start) whose polls take `pollCost` each.
struct Outcome {
  bool noticed = false;
  int polls = 0;
  milliseconds endedAt{};  // from the start
};

Outcome waitFor(milliseconds eventAt, milliseconds limit, int programsPerPoll,
                milliseconds pollCost = 0ms,
                std::optional<milliseconds> contextEnd = std::nullopt) {
  FakeWall wall;
  const Clock::time_point start = wall.now;
  if (contextEnd) wall.endsAt = start + *contextEnd;
  Outcome run;
  run.noticed = PollUntil(FakeTimer{&wall}, start + limit, PollSchedule(programsPerPoll), [&] {
    ++run.polls;
    const bool happened = wall.now >= start + eventAt;  // seen as the poll starts
    wall.now += pollCost;
    return happened;
  });
  run.endedAt = std::chrono::duration_cast<milliseconds>(wall.now - start);
  return run;
}

std::vector<milliseconds> pauses(int programsPerPoll, int count) {
  PollSchedule schedule(programsPerPoll);
  std::vector<milliseconds> out;
  for (int i = 0; i < count; ++i) out.push_back(schedule.Next());
  return out;
}

TEST(PollSchedule, StartsShortDoublesAndStopsAtAHundredMillisecondsPerProgram) {
  struct Case {
    int programs;
    std::vector<milliseconds> pauses;
  };
  const Case cases[] = {
      {0, {20ms, 20ms, 20ms, 20ms, 20ms}},  // a file read: no program, next to no cost
      {1, {50ms, 100ms, 100ms, 100ms, 100ms}},
      {2, {50ms, 100ms, 200ms, 200ms, 200ms}},
      {3, {50ms, 100ms, 200ms, 300ms, 300ms}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(pauses(c.programs, 5), ElementsAreArray(c.pauses)) << c.programs << " programs";
    EXPECT_EQ(PollSchedule(c.programs).Longest(), c.pauses.back());
  }
}

TEST(PollUntil, AsksAtOnceAndThenFollowsTheSchedule) {
  // An event that never comes: polls at 0, 50, 150, 250, ... up to the limit.
  const Outcome run = waitFor(1h, 1s, 1);
  EXPECT_FALSE(run.noticed);
  EXPECT_EQ(run.polls, 11);  // 0, 50, 150, 250, ..., 850, 950
  EXPECT_EQ(run.endedAt, 1s);
}

TEST(PollUntil, NoticesAnEventWithinOnePauseOfTheSchedule) {
  struct Case {
    milliseconds eventAt;
    int programs;
    milliseconds pollCost;
    milliseconds noticedAt;  // when the wait returns
  };
  const Case cases[] = {
      {0ms, 1, 0ms, 0ms},        // already there: the first poll sees it
      {0ms, 1, 30ms, 30ms},      // ... and the wait ends with that poll
      {20ms, 1, 0ms, 50ms},      // a handshake that lands moments after the tunnel starts
      {300ms, 1, 0ms, 350ms},    // polls at 0, 50, 150, 250, 350
      {300ms, 1, 30ms, 370ms},   // polls start at 0, 80, 210, 340 and take 30 ms each
      {3990ms, 1, 0ms, 4050ms},  // late in a wait: still within one pause
      {1234ms, 2, 0ms, 1350ms},  // two programs a poll: 0, 50, 150, 350, 550, ..., 1350
      {1234ms, 0, 0ms, 1240ms},  // a file read
      {14990ms, 0, 0ms, 15000ms},
  };
  for (const auto& c : cases) {
    const Outcome run = waitFor(c.eventAt, 20s, c.programs, c.pollCost);
    const std::string name = std::to_string(c.eventAt.count()) + " ms, " +
                             std::to_string(c.programs) + " programs, polls of " +
                             std::to_string(c.pollCost.count()) + " ms";
    EXPECT_TRUE(run.noticed) << name;
    EXPECT_EQ(run.endedAt, c.noticedAt) << name;
    // The promise: seen within one capped pause and one poll of happening.
    EXPECT_LE(run.endedAt, c.eventAt + PollSchedule(c.programs).Longest() + 2 * c.pollCost) << name;
  }
}

TEST(PollUntil, StartsNoMoreThanAboutTenProgramsPerSecondOfWaiting) {
  for (int programs : {1, 2, 3}) {
    for (milliseconds cost : {0ms, 5ms, 40ms}) {
      const Outcome run = waitFor(1h, 20s, programs, cost);
      EXPECT_FALSE(run.noticed);
      // Only the first three polls come sooner than the steady pace.
      EXPECT_LE(run.polls * programs, 20 * 10 + 3 * programs)
          << programs << " programs, polls of " << cost.count() << " ms";
    }
  }
}

TEST(PollUntil, EndsAtTheLimitAndNeverPausesPastIt) {
  struct Case {
    milliseconds limit;
    milliseconds pollCost;
    int polls;
  };
  const Case cases[] = {
      {0ms, 0ms, 0},      // no time at all: nothing is asked
      {30ms, 0ms, 1},     // one poll, then a pause cut to the 30 ms that are left
      {4s, 0ms, 41},      // the UDP handshake wait: 0, 50, 150, ..., 3850, 3950
      {5s, 0ms, 51},      // through the relay
      {100ms, 120ms, 1},  // a poll that outlasts the limit ends the wait without a pause
  };
  for (const auto& c : cases) {
    FakeWall wall;
    int polls = 0;
    const bool noticed = PollUntil(FakeTimer{&wall}, wall.now + c.limit, PollSchedule(1), [&] {
      ++polls;
      wall.now += c.pollCost;
      return false;
    });
    EXPECT_FALSE(noticed) << c.limit.count();
    EXPECT_EQ(polls, c.polls) << c.limit.count();
    EXPECT_EQ(wall.now - Clock::time_point{}, std::max(c.limit, c.pollCost)) << c.limit.count();
  }
}

TEST(PollUntil, StopsWhenTheContextEnds) {
  // The context ends at 120 ms: polls at 0 and 50, the pause to 150 ends it.
  const Outcome run = waitFor(1h, 20s, 1, 0ms, 120ms);
  EXPECT_FALSE(run.noticed);
  EXPECT_EQ(run.polls, 2);
  EXPECT_EQ(run.endedAt, 150ms);

  // An event and the context's end at the same instant: the end wins, nothing more is asked.
  const Outcome late = waitFor(150ms, 20s, 1, 0ms, 150ms);
  EXPECT_FALSE(late.noticed);
  EXPECT_EQ(late.polls, 2);
}

TEST(PollUntil, ARealContextEndsTheWaitAtOnce) {
  const Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  int polls = 0;
  EXPECT_FALSE(PollUntil(ContextTimer{ctx}, Clock::now() + 1h, PollSchedule(1), [&] {
    ++polls;
    return true;
  }));
  EXPECT_EQ(polls, 0);
}

}  // namespace
}  // namespace quelmaris
