#include "qel/sync_offer.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::child_pids;
using test::TempDir;
using test::write_gh_stub;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Prints 5 MiB on stdout and as much on stderr, then exits 0: enough to stall
// on any pipe that nobody reads.
constexpr const char* LOUD_GH =
    test::ON_WINDOWS ? "loud 5242880\nexit 0" :
    "s=xxxxxxxxxxxxxxxx\n"
    "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do s=\"$s$s\"; done\n"
    "i=0\n"
    "while [ $i -lt 80 ]; do printf '%s' \"$s\"; printf '%s' \"$s\" >&2; i=$((i+1)); done\n"
    "exit 0";

milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

struct TimedAnswer {
  bool available;
  milliseconds elapsed;
};

TimedAnswer timed_gh_available() {
  auto start = std::chrono::steady_clock::now();
  bool available = gh_available();
  return {available, elapsed_since(start)};
}

// The pid of the one child this process has; fails the test otherwise.
int only_child() {
  auto pids = child_pids();
  EXPECT_EQ(pids.size(), 1u);
  return pids.empty() ? -1 : pids.front();
}

#ifndef _WIN32
// Waits (bounded) until `pid` has replaced the stub's shell with `comm`.
bool wait_for_comm(int pid, const std::string& comm) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(in, name) && name == comm) return true;
    sleep_for(milliseconds(10));
  }
  return false;
}
#endif

class GhProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_path_only(bin_.path()); }
  TempDir bin_;
};

struct StubCase {
  const char* name;
  const char* body;
  bool available;
};
void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }

class GhProbeStubTest : public GhProbeTest, public ::testing::WithParamInterface<StubCase> {};

// Whatever gh does, a gh that starts costs one full 500 ms wait, the answer
// is its exit code by then, and no child of ours is left, not even a zombie.
TEST_P(GhProbeStubTest, AnswersFromExitCodeAfterOneWaitAndLeavesNoChild) {
  write_gh_stub(bin_.path(), GetParam().body);
  auto answer = timed_gh_available();
  EXPECT_EQ(answer.available, GetParam().available);
  EXPECT_GE(answer.elapsed, milliseconds(490));
  EXPECT_LT(answer.elapsed, milliseconds(3000));
  EXPECT_THAT(child_pids(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Stubs, GhProbeStubTest,
    ::testing::Values(
        StubCase{"ExitsZeroAtOnce", "echo 'gh version 2.0.0'\nexit 0", true},
        StubCase{"ExitsOne", "exit 1", false},
        StubCase{"Exits255", "exit 255", false},
        StubCase{"DiesBySignal", "kill -KILL $$", false},
        StubCase{"WritesMegabytesThenExitsZero", LOUD_GH, true},
        // Would exit 0, but only long after the wait.
        StubCase{"Hangs", "exec /bin/sleep 5", false},
        StubCase{"HangsIgnoringPoliteSignals", "trap '' HUP INT TERM\nwhile :; do :; done",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GhProbeTest, RunsGhWithOnlyVersionArgumentNullStreamsAndInheritedEnvironment) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "reads /proc; platform_win_test covers Windows";
  TempDir out_dir;
  auto out = out_dir.path() / "seen";
  test::set_env_var("QEL_TEST_OUT", out.string());
  write_gh_stub(bin_.path(),
                // Read before any redirection, which would show in the links.
                "links=$(/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                "printf '%s|' \"$#\" \"$@\" > \"$QEL_TEST_OUT\"\n"
                "printf '%s\\n%s\\n' \"$(/bin/pwd -P)\" \"$links\" >> \"$QEL_TEST_OUT\"");
  EXPECT_TRUE(gh_available());
  EXPECT_EQ(test::read_all(out), "1|--version|" + fs::canonical(fs::current_path()).string() +
                                     "\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(GhProbeTest, GhThatCannotStartIsFalseWithoutWaiting) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& bin);
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"not executable",
       [](const fs::path& bin) {
         fs::path gh = write_gh_stub(bin, "exit 0");
         if (test::ON_WINDOWS) {
           test::write_all(gh, "not a program");  // Windows has no execute bit
         } else {
           fs::permissions(gh, fs::perms::owner_read | fs::perms::owner_write);
         }
       }},
      {"a directory", [](const fs::path& bin) { fs::create_directory(bin / test::GH_FILE); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin_.path() / test::GH_FILE);
    c.arrange(bin_.path());
    auto answer = timed_gh_available();
    EXPECT_FALSE(answer.available);
    EXPECT_LT(answer.elapsed, milliseconds(400));
    EXPECT_THAT(child_pids(), IsEmpty());
  }
}

#ifndef _WIN32
// Windows: platform_win_test.
struct StdinCase {
  const char* name;
  StdinMode mode;
};
void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class SpawnStdinTest : public GhProbeTest, public ::testing::WithParamInterface<StdinCase> {};

// The child sees only its three standard streams, even while we hold
// descriptors with and without close-on-exec.
TEST_P(SpawnStdinTest, ChildGetsOnlyStandardStreams) {
  TempDir dir;
  auto file = dir.path() / "held";
  test::write_all(file, "x");
  int plain = ::open(file.c_str(), O_RDONLY);
  int cloexec = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ASSERT_GE(cloexec, 0);
  // A stdin of our own that differs from the null device.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
  std::string our_stdin = fs::read_symlink("/proc/self/fd/0").string();

  write_gh_stub(bin_.path(), "exec /bin/sleep 5");
  auto spawned = spawn_program("gh", {}, GetParam().mode);
  ASSERT_TRUE(test::ok(spawned));
  Child child = std::move(*spawned);
  int pid = only_child();
  ASSERT_TRUE(wait_for_comm(pid, "sleep"));

  auto fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator(fd_dir)) fds.push_back(entry.path().filename());
  EXPECT_THAT(fds, UnorderedElementsAre("0", "1", "2"));
  EXPECT_EQ(fs::read_symlink(fd_dir / "0").string(),
            GetParam().mode == StdinMode::Inherit ? our_stdin : "/dev/null");
  EXPECT_EQ(fs::read_symlink(fd_dir / "1"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fd_dir / "2"), "/dev/null");

  ::close(plain);
  ::close(cloexec);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Modes, SpawnStdinTest,
                         ::testing::Values(StdinCase{"NullDevice", StdinMode::NullDevice},
                                           StdinCase{"Inherit", StdinMode::Inherit}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

TEST_F(GhProbeTest, WaitForExitReportsExitCodeAndKeepsIt) {
  struct Case {
    const char* body;
    int exit_code;
  };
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

TEST_F(GhProbeTest, RunningChildIsTerminatedAndReaped) {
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
  EXPECT_LT(elapsed_since(start), milliseconds(3000));
  EXPECT_THAT(child_pids(), IsEmpty());
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(pid)));
}

TEST_F(GhProbeTest, ReleasingUnreapedChildEndsItAndLeavesNoZombie) {
  write_gh_stub(bin_.path(), "exec /bin/sleep 5");
  auto start = std::chrono::steady_clock::now();
  auto spawned = spawn_program("gh", {}, StdinMode::NullDevice);
  ASSERT_TRUE(test::ok(spawned));
  Child child = std::move(*spawned);
  ASSERT_EQ(child_pids().size(), 1u);
  child.reset();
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
