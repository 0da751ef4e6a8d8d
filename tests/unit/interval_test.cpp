// SPDX-License-Identifier: MIT
// The frame-interval match rule of the camera probe.
#include <gtest/gtest.h>

#include "camera/camera.h"

namespace {

// Runs interval_matches over a table of frame intervals and rates. An interval is the inverse of a
// rate, so they match when numerator times numerator equals denominator times denominator: 1/30
// against 30/1 gives 30 on both sides.
struct interval_case {
  const char* what;
  guint32 interval_numerator, interval_denominator;
  int rate_numerator, rate_denominator;
  bool matches;
};

const interval_case interval_cases[] = {
    {"30/1 against 1/30", 1, 30, 30, 1, true},
    {"NTSC rate against its own interval", 1001, 30000, 30000, 1001, true},
    {"30/1 against the NTSC interval (30,030 against 30,000)", 1001, 30000, 30, 1, false},
    {"15/1 against 1/30", 1, 30, 15, 1, false},
    {"a reduced fraction against an unreduced one", 2, 60, 30, 1, true},
    // The products are taken in 32 bits: 65536 * 65537 wraps to 65536 = 1 * 65536.
    {"products that agree only in 32 bits", 65536, 1, 65537, 65536, true},
};

// No fraction is reduced first: 2/60 against 30/1 gives 60 and 60. Nor is there a tolerance, so
// 30,030 against 30,000 is a mismatch.
TEST(IntervalMatch, FollowsTheCrossProductRule) {
  for (const interval_case& c : interval_cases) {
    EXPECT_EQ(camtap::interval_matches(c.interval_numerator, c.interval_denominator, c.rate_numerator,
                               c.rate_denominator),
              c.matches)
        << c.what;
  }
}

}  // namespace
