/*
 * Turns system clock readings into Unix seconds that are never negative, since an earlier time
 * throws.
 */
#include "common/clock.h"

#include <string>

#include "qel/error.h"

namespace qel {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto since = t.time_since_epoch();
  // Tested before the cast, which truncates toward zero: half a second before the epoch would
  // otherwise come out as 0.
  if (since.count() < 0) {
    auto early = duration_cast<std::chrono::duration<double>>(-since).count();
    throw FatalError("System clock before UNIX epoch",
                     "the clock reads " + std::to_string(early) + " s before 1970-01-01T00:00:00Z");
  }
  return duration_cast<seconds>(since).count();
}

std::int64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace qel
