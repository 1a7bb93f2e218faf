#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child.h"
#include "other_user.h"
#include "test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::only_child;
using test::write_gh_stub;
using ::testing::UnorderedElementsAre;

// Waits (bounded) until `pid` has replaced the stub's shell with `comm`.
bool wait_for_comm(int pid, const std::string& comm) {
  return test::wait_until(
      [&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        return std::getline(in, name) && name == comm;
      },
      milliseconds(3000));
}

using ProcessTest = test::GhStandInTest;

// Windows: platform_win_test.
struct StdinCase {
  const char* name;
  StdinMode mode;
};
void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

class SpawnStdinTest : public ProcessTest, public ::testing::WithParamInterface<StdinCase> {};

// The child sees only its three standard streams, even while we hold
// descriptors with and without close-on-exec.
TEST_P(SpawnStdinTest, ChildGetsOnlyStandardStreams) {
  Sandbox dir;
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

  // Just after the exec the loader still holds open each library it maps,
  // for an instant; a descriptor the child inherited stays for its life.
  auto fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
  std::vector<std::string> fds;
  test::wait_until(
      [&] {
        fds.clear();
        for (const auto& entry : fs::directory_iterator(fd_dir))
          fds.push_back(entry.path().filename());
        return fds.size() <= 3;
      },
      milliseconds(3000));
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

// On the system clock, so that it compares with a time a row was written:
// a process started later reads as started later.
TEST(ProcessStartTime, OnTheSystemClockAndLaterForALaterProcess) {
  using std::chrono::system_clock;
  const auto before = system_clock::now();
  const auto own = process_start_time(test::own_pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_LE(*own, before);
  EXPECT_GT(*own, before - std::chrono::hours(1)) << "this test's process started moments ago";
  test::ChildPipe release;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(release.receive(std::chrono::seconds(60)) == "end" ? 0 : 1);
  const auto started = process_start_time(static_cast<std::uint32_t>(child));
  const auto after = system_clock::now();
  release.send("end");
  EXPECT_EQ(test::wait_child(child), 0);
  ASSERT_TRUE(started.has_value());
  // Within a tick of the kernel's clock (10 ms at 100 Hz) either way.
  EXPECT_GE(*started, before - milliseconds(20));
  EXPECT_LE(*started, after + milliseconds(20));
  for (std::uint32_t pid : {test::ended_process_pid(), 0u, 4294967295u}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(process_start_time(pid), std::nullopt);
  }
}

}  // namespace
}  // namespace qel
