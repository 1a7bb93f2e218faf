/*
 * Takes child processes through their life with spawn_program against a stub script named gh: an
 * exit with its code, a forced end, and release of the handle without a wait. Each ProcessTest
 * case writes the stub before it spawns, moves the Child out of the result, and afterwards asks
 * child_pids whether the test process still has a child. The ProcessAliveTest cases spawn nothing
 * and probe process_alive with pids alone.
 */
#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::child_pids;
using test::only_child;
using test::write_gh_stub;
using ::testing::IsEmpty;

milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

using ProcessTest = test::GhStandInTest;

TEST_F(ProcessTest, WaitForExitReportsExitCodeAndKeepsIt) {
  struct Case {
    const char* body;
    int exit_code;
  };
  // In the third body the shell kills itself, so there is no exit status to pass on and the code
  // is -1.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    write_gh_stub(bin_.path(), c.body);
    auto spawned = spawn_program("gh", {"--version"}, StdinMode::Inherit);
    ASSERT_TRUE(test::ok(spawned));
    Child child = std::move(*spawned);
    WaitResult ended = wait_for_exit(*child);
    EXPECT_EQ(ended.state, WaitResult::State::Exited);
    EXPECT_EQ(ended.exit_code, c.exit_code);
    // Once reaped the pid may be reused: the handle answers from memory and
    // terminate signals nothing.
    terminate(*child);
    WaitResult again = try_wait(*child);
    EXPECT_EQ(again.state, WaitResult::State::Exited);
    EXPECT_EQ(again.exit_code, c.exit_code);
    EXPECT_THAT(child_pids(), IsEmpty());
  }
}

TEST_F(ProcessTest, RunningChildIsTerminatedAndReaped) {
  write_gh_stub(bin_.path(), "exec /bin/sleep 5");
  auto start = std::chrono::steady_clock::now();
  auto spawned = spawn_program("gh", {}, StdinMode::NullDevice);
  ASSERT_TRUE(test::ok(spawned));
  Child child = std::move(*spawned);
  int pid = only_child();
  EXPECT_EQ(try_wait(*child).state, WaitResult::State::Running);
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(pid)));
  terminate(*child);
  WaitResult ended = wait_for_exit(*child);
  EXPECT_EQ(ended.state, WaitResult::State::Exited);
  EXPECT_EQ(ended.exit_code, -1);
  // The stub sleeps 5 seconds, so an end within 3 shows that terminate cut it short rather than
  // the wait outlasting it.
  EXPECT_LT(elapsed_since(start), milliseconds(3000));
  EXPECT_THAT(child_pids(), IsEmpty());
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(pid)));
}

TEST_F(ProcessTest, ReleasingUnreapedChildEndsItAndLeavesNoZombie) {
  write_gh_stub(bin_.path(), "exec /bin/sleep 5");
  auto start = std::chrono::steady_clock::now();
  auto spawned = spawn_program("gh", {}, StdinMode::NullDevice);
  ASSERT_TRUE(test::ok(spawned));
  Child child = std::move(*spawned);
  ASSERT_EQ(child_pids().size(), 1u);
  child.reset();
  // Nothing waits between the reset and this check, so releasing the handle has to reap the child
  // before it returns.
  EXPECT_THAT(child_pids(), IsEmpty());
  EXPECT_LT(elapsed_since(start), milliseconds(3000));
}

TEST(ProcessAliveTest, LivingProcessesAreAlive) {
  EXPECT_TRUE(process_alive(test::own_pid()));
  // init belongs to root, so kill may answer EPERM; that is still alive.
  if (!test::ON_WINDOWS) {
    EXPECT_TRUE(process_alive(1));
  }
}

// As signed 32-bit values 4294967294 is -2 and 2147483648 is the lowest negative number.
// 2147483647 stays positive but lies above the largest pid Linux gives out, 4194304.
TEST(ProcessAliveTest, PidsThatCannotNameOneProcessAreGone) {
  // Passed to kill as they stand these would address our process group,
  // every process (-1), and process groups.
  for (std::uint32_t pid : {0u, 4294967295u, 4294967294u, 2147483648u, 2147483647u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(process_alive(pid));
  }
}

}  // namespace
}  // namespace qel
