#include "qel/clock.h"

#include <cstdio>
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

std::optional<std::string> rfc3339_time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  constexpr std::int64_t YEAR_10000 = 253402300800;
  if (unix_seconds < 0 || unix_seconds >= YEAR_10000) return std::nullopt;
  const sys_seconds t{seconds(unix_seconds)};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return std::string(text);
}

// The system clock holds no time past 2262, so every reading has its text.
std::string now_text(std::chrono::system_clock::time_point t) {
  return *rfc3339_time(unix_seconds(t));
}

}  // namespace qel
