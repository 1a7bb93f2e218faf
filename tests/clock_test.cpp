/*
 * Checks that the clock helpers cut times to whole seconds, end fatally on times before the epoch
 * and agree with the system clock.
 */
#include "qel/clock.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/error.h"
#include "test_support.h"

namespace qel {
namespace {
using namespace std::chrono;

TEST(UnixSeconds, DropsTheFraction) {
  const struct {
    system_clock::duration since_epoch;
    std::int64_t want;
  } cases[] = {
      {seconds{0}, 0},
      {milliseconds{999}, 0},
      {milliseconds{1999}, 1},
      {seconds{1779865200} + milliseconds{500}, 1779865200},
      {seconds{4102444799}, 4102444799},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_seconds(system_clock::time_point{c.since_epoch}), c.want);
  }
}

TEST(UnixSeconds, BeforeTheEpochIsFatal) {
  // A cast to seconds rounds toward zero, so one tick before the epoch would pass as 0 if only the
  // converted value were checked.
  const system_clock::duration early_by[] = {
      system_clock::duration{-1}, duration_cast<system_clock::duration>(-seconds{86400})};
  for (system_clock::duration early : early_by) {
    EXPECT_THAT(test::fatal_message([&] { (void)unix_seconds(system_clock::time_point{early}); }),
                ::testing::StartsWith("System clock before UNIX epoch: "));
  }
}

TEST(UnixSecondsNow, ReadsTheSystemClock) {
  auto whole_seconds = [] {
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  };
  // The second may change between calls, so the value is held between two readings instead of
  // compared with one.
  const std::int64_t before = whole_seconds();
  const std::int64_t now = unix_seconds_now();
  const std::int64_t after = whole_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace qel
