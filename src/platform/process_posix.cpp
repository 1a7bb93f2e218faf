#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace qel {

struct ChildProcess {
  pid_t pid = 0;
  // Leader of a process group of its own, which terminate() ends whole.
  bool own_group = false;
  // Set once the child has been collected. From then on its pid may belong
  // to an unrelated process, so nothing signals or waits for it again.
  std::optional<WaitResult> ended;
};

namespace {

// One waitpid on the child, recording its end. ECHILD means the child was
// collected elsewhere (say, the host ignores SIGCHLD): it is gone either way.
WaitResult collect(ChildProcess& child, int options) {
  if (child.ended) return *child.ended;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return {WaitResult::State::Running, -1};
  if (r < 0) {
    if (errno == ECHILD) child.ended = WaitResult{};
    return {};
  }
  child.ended = WaitResult{WaitResult::State::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  return *child.ended;
}

}  // namespace

void ChildReleaser::operator()(ChildProcess* child) const {
  if (!child->ended) {
    terminate(*child);
    collect(*child, 0);
  }
  delete child;
}

std::expected<Child, std::error_code> spawn_program(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    StdinMode stdin_mode) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto child = std::make_unique<ChildProcess>();
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(std::error_code(rc, std::generic_category()));
  // Our own descriptors are all close-on-exec, but the host program's may
  // not be; closing everything above stderr keeps the contract whoever
  // opened them. glibc does this with close_range, so it costs nothing.
  // POSIX has no console window to hide, so nothing stands in for the
  // Windows creation flag.
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && stdin_mode == StdinMode::NullDevice)
    rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A background probe gets a process group of its own, so that ending it
  // also ends whatever it started. A child sharing our stdin stays in ours,
  // where the terminal lets it read.
  posix_spawnattr_t attributes;
  if (rc == 0) rc = ::posix_spawnattr_init(&attributes);
  if (rc == 0) {
    child->own_group = stdin_mode == StdinMode::NullDevice;
    if (child->own_group) rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (rc == 0 && child->own_group) rc = ::posix_spawnattr_setpgroup(&attributes, 0);
    // glibc reports a failed exec (not found, not executable) as the result.
    if (rc == 0)
      rc =
          ::posix_spawnp(&child->pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return Child(child.release());
}

WaitResult try_wait(ChildProcess& child) { return collect(child, WNOHANG); }

WaitResult wait_for_exit(ChildProcess& child) { return collect(child, 0); }

// The group's id stays reserved while its leader is unreaped, so the
// signal reaches only what the child started.
void terminate(ChildProcess& child) {
  if (!child.ended) ::kill(child.own_group ? -child.pid : child.pid, SIGKILL);
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool process_alive(std::uint32_t pid) {
  // kill(0) addresses our own process group, and a value beyond pid_t's
  // range turns negative: a process group, or for -1 every process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // EPERM: a process we may not signal is another user's.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return true;  // no /proc: kill has said it
  for (std::string line; std::getline(status, line);) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2)
      return effective == ::geteuid();
  }
  return false;  // ended between the two looks
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];  // every field up to the start fits in a few hundred bytes
  ssize_t n;
  while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The name, in parentheses, may hold anything, a ')' included; the
  // fields after the last one are numbers. The start is the 22nd field,
  // the 20th after the name.
  const char* after_name = std::strrchr(text, ')');
  unsigned long long ticks = 0;
  constexpr const char* TO_THE_START =
      " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu";
  if (!after_name || std::sscanf(after_name + 1, TO_THE_START, &ticks) != 1) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  timespec since_boot{}, now{};
  if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &now) != 0)
    return std::nullopt;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto at = [](const timespec& t) { return seconds(t.tv_sec) + nanoseconds(t.tv_nsec); };
  const nanoseconds started_after_boot(
      static_cast<std::int64_t>(ticks / per_second) * 1'000'000'000 +
      static_cast<std::int64_t>(ticks % per_second) * 1'000'000'000 / per_second);
  const nanoseconds ago = at(since_boot) - started_after_boot;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(at(now) - ago));
}

}  // namespace qel
