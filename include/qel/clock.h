#ifndef QEL_CLOCK_H_
#define QEL_CLOCK_H_

// Time as qel stores and shows it: whole Unix seconds, and RFC 3339 text in
// UTC.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qel {

// Whole seconds from the Unix epoch to `t`, the fraction dropped (not
// rounded). Fatal "System clock before UNIX epoch" when `t` lies before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// unix_seconds() of the system clock's current reading.
std::int64_t unix_seconds_now();

// `unix_seconds` as YYYY-MM-DDTHH:MM:SSZ. On success the text, for a time
// from 1970 to the end of the year 9999; on failure (any other value)
// nullopt.
std::optional<std::string> rfc3339_time(std::int64_t unix_seconds);

// `t` in UTC as YYYY-MM-DDTHH:MM:SSZ, the fraction dropped. On failure (`t`
// before 1970) fatal "System clock before UNIX epoch".
std::string now_text(std::chrono::system_clock::time_point t);

}  // namespace qel

#endif  // QEL_CLOCK_H_
