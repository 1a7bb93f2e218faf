#include "qel/sync_offer.h"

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
using test::write_gh_stub;
using ::testing::IsEmpty;

// Prints 5 MiB on stdout and as much on stderr, then exits 0: enough to stall
// on any pipe that nobody reads.
constexpr const char* LOUD_GH =
    test::ON_WINDOWS
        ? "loud 5242880\nexit 0"
        : "s=xxxxxxxxxxxxxxxx\n"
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

using GhProbeTest = test::GhStandInTest;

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
    ::testing::Values(StubCase{"ExitsZeroAtOnce", "echo 'gh version 2.0.0'\nexit 0", true},
                      StubCase{"ExitsOne", "exit 1", false},
                      StubCase{"Exits255", "exit 255", false},
                      StubCase{"DiesBySignal", "kill -KILL $$", false},
                      StubCase{"WritesMegabytesThenExitsZero", LOUD_GH, true},
                      // Would exit 0, but only long after the wait.
                      StubCase{"Hangs", "exec /bin/sleep 5", false},
                      StubCase{"HangsIgnoringPoliteSignals",
                               "trap '' HUP INT TERM\nwhile :; do :; done", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GhProbeTest, RunsGhWithOnlyVersionArgumentNullStreamsAndInheritedEnvironment) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "reads /proc; platform_win_test covers Windows";
  Sandbox out_dir;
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

// A gh that starts a process of its own, then hangs or exits at once.
std::string gh_with_grandchild(bool hangs) {
  if (test::ON_WINDOWS)
    return std::string("grandchild $QEL_TEST_GRANDCHILD\n") + (hangs ? "sleep 5" : "exit 0");
  return std::string("/bin/sleep 30 &\necho $! > \"$QEL_TEST_GRANDCHILD\"\n") +
         (hangs ? "exec /bin/sleep 5" : "exit 0");
}

// A gh that times out is ended with everything it started; one that ends
// in time leaves what it started alone.
TEST_F(GhProbeTest, GrandchildEndsOnlyWithATimedOutGh) {
  const fs::path pid_file = bin_.path() / "grandchild.pid";
  test::set_env_var("QEL_TEST_GRANDCHILD", pid_file.string());
  for (bool hangs : {true, false}) {
    SCOPED_TRACE(hangs ? "gh hangs" : "gh exits at once");
    write_gh_stub(bin_.path(), gh_with_grandchild(hangs));
    EXPECT_EQ(gh_available(), !hangs);
    const int grandchild = std::stoi(test::read_all(pid_file));
    if (hangs) {
      EXPECT_TRUE(test::ends_within(grandchild, milliseconds(5000))) << "grandchild " << grandchild;
    } else {
      EXPECT_FALSE(test::ends_within(grandchild, milliseconds(300))) << "grandchild " << grandchild;
    }
    test::end_process(grandchild);
    EXPECT_THAT(child_pids(), IsEmpty());
  }
}

}  // namespace
}  // namespace qel
