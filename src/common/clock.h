#ifndef QEL_COMMON_CLOCK_H_
#define QEL_COMMON_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace qel {

// Whole seconds from the Unix epoch to `t`, the fraction dropped (not
// rounded). Fatal "System clock before UNIX epoch" when `t` lies before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// unix_seconds() of the system clock's current reading.
std::int64_t unix_seconds_now();

}  // namespace qel

#endif  // QEL_COMMON_CLOCK_H_
