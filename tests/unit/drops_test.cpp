// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "base/drops.h"

namespace {

using namespace std::chrono_literals;

// The parent hears of the first drop at once, then at most once a second, each time
// with what came since and the whole count; a quiet second tells nothing.
TEST(DropTally, TellsTheFirstAtOnceThenAtMostOnceASecond) {
  const auto t0 = drop_tally::clock::time_point{} + 100s;
  const struct {
    std::chrono::milliseconds at;
    bool drop;  // a drop, or only a look at what is due
    const char* told;
  } steps[] = {
      {0ms, true, "dropped 1 corrupt frame from the camera (1 in all)"},
      {200ms, true, nullptr},
      {500ms, true, nullptr},
      {900ms, false, nullptr},
      {1000ms, false, "dropped 2 corrupt frames from the camera (3 in all)"},
      {1500ms, true, nullptr},
      {2100ms, true, "dropped 2 corrupt frames from the camera (5 in all)"},
      {9000ms, false, nullptr},
  };
  drop_tally tally;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    const auto told = s.drop ? tally.dropped(t0 + s.at) : tally.due(t0 + s.at);
    if (s.told == nullptr)
      EXPECT_FALSE(told) << *told;
    else
      EXPECT_EQ(told.value_or("(nothing)"), s.told);
  }
  EXPECT_EQ(tally.total(), 5u);
  // The end tells what a report's second still held back, and only that.
  EXPECT_TRUE(tally.dropped(t0 + 9100ms));
  EXPECT_FALSE(tally.dropped(t0 + 9200ms));
  EXPECT_EQ(tally.rest().value_or("(nothing)"), "dropped 1 corrupt frame from the camera (7 in all)");
  EXPECT_FALSE(tally.rest());
}

}  // namespace
