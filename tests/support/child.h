#ifndef QEL_TESTS_SUPPORT_CHILD_H_
#define QEL_TESTS_SUPPORT_CHILD_H_

// Child processes that are the test executable itself again, running one
// of its tests as a role. This works the same on every platform (Windows
// has no fork), so tests with several processes run everywhere.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qel::test {

// Starts this executable with --gtest_filter=`test` and QEL_TEST_ROLE set
// to `role`; everything else as this process has it (QEL_HOME included),
// with the standard streams on the null device. Throws when it cannot.
Child start_role(const std::string& test, const std::string& role);

// The role this process was started with, or nullopt in a normal run.
std::optional<std::string> current_role();

// Ends this process at once with `code`, the role's result; no test
// framework teardown runs.
[[noreturn]] void finish_role(int code);

// Waits for the children within `limit` in all; one still running then is
// terminated. Returns each exit code (-1 for a child ended by force).
std::vector<int> wait_all(std::vector<Child>& children, std::chrono::milliseconds limit);

// Polls `done` every millisecond until it holds or `limit` has passed.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qel::test

#endif  // QEL_TESTS_SUPPORT_CHILD_H_
