/*
 * Checks the delay chosen before a crashed page is reloaded. Time is passed in as a value, so the
 * tests step a made-up clock and do not sleep. Three immediate reloads are followed by delays that
 * double from 1 s up to 30 s, and a long enough quiet spell starts the count again.
 */
#include "framework/reload_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using fw::detail::ReloadBackoff;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ReloadBackoff, CrashLoopWaitsLongerEachTimeUpToTheCap) {
  ReloadBackoff backoff;
  auto now = ReloadBackoff::Clock::time_point{} + seconds(1000);
  std::vector<long> delays;
  for (int i = 0; i < 10; ++i) {
    const auto delay = backoff.next(now);
    delays.push_back(static_cast<long>(delay.count()));
    now += delay + milliseconds(80);  // dies again 80 ms after each reload
  }
  EXPECT_EQ(delays, (std::vector<long>{0, 0, 0, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST(ReloadBackoff, PageThatLivedAfterItsReloadStartsAFreshCount) {
  ReloadBackoff backoff;
  auto now = ReloadBackoff::Clock::time_point{} + seconds(1000);
  // Five crashes use up the delays 0, 0, 0, 1 s and 2 s. Without the reset the next would wait 4
  // s.
  for (int i = 0; i < 5; ++i) now += backoff.next(now) + milliseconds(80);
  // The last reload waited 2 s; that page then ran for a minute.
  now += ReloadBackoff::kStableAfter;
  EXPECT_EQ(backoff.next(now), milliseconds(0));
  EXPECT_EQ(backoff.next(now + seconds(1)), milliseconds(0));
}

TEST(ReloadBackoff, ACrashLongAfterStartReloadsAtOnce) {
  ReloadBackoff backoff;
  const auto start = ReloadBackoff::Clock::time_point{} + seconds(1000);
  EXPECT_EQ(backoff.next(start), milliseconds(0));
  EXPECT_EQ(backoff.next(start + seconds(3600)), milliseconds(0));
}

}  // namespace
