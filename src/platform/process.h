#ifndef QEL_PLATFORM_PROCESS_H_
#define QEL_PLATFORM_PROCESS_H_

// Child processes and process liveness. process_posix.cpp and
// process_win.cpp hold the two halves.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qel {

struct ChildProcess;  // the platform's process (and thread) handles
struct ChildReleaser {
  // Releases the handles. A child that was never reaped is terminated and
  // waited for first, so none outlives its handle.
  void operator()(ChildProcess* child) const;
};
using Child = std::unique_ptr<ChildProcess, ChildReleaser>;

enum class StdinMode { NullDevice, Inherit };

// Starts `program`, named without a directory and found through PATH, with
// `args`; stdout and stderr on the null device, stdin as `stdin_mode` says,
// environment and working directory inherited. No descriptor of the caller
// leaks into it. NullDevice children are background probes: they get no
// console window on platforms that have them (CREATE_NO_WINDOW), and run in
// a process group (POSIX) or job (Windows) of their own, so that terminate()
// ends every process they started. An Inherit child is started with no
// creation flags at all and stays in ours.
// On success returns the child; on failure (not found, not executable, any
// other error) the error.
[[nodiscard]] std::expected<Child, std::error_code> spawn_program(
    const std::string& program, const std::vector<std::string>& args, StdinMode stdin_mode);

struct WaitResult {
  enum class State { Exited, Running, Failed };
  State state = State::Failed;
  int exit_code = -1;  // meaningful when Exited; -1 for death by a signal
};

// One look without waiting.
WaitResult try_wait(ChildProcess& child);

// Waits without limit for the child to end.
WaitResult wait_for_exit(ChildProcess& child);

// Asks the platform to end the child at once, with everything it started
// when it runs in a group of its own; failures are ignored. A child that
// has been reaped is left alone.
void terminate(ChildProcess& child);

void sleep_for(std::chrono::milliseconds duration);

// True when `pid` names a running process of our own user. A process of
// another user counts as gone: its pid may have been taken on purpose, to
// hold an agent's registry row. A pid that cannot name one process (0, or
// beyond the platform's range) counts as gone.
// Linux compares the effective uid in /proc/<pid>/status with ours (root
// may signal every process, so kill alone cannot tell); other POSIX systems
// count what kill(pid, 0) may signal; Windows counts what it may open.
bool process_alive(std::uint32_t pid);

// When the process `pid` started, to within a clock tick (Linux: its start
// in /proc/<pid>/stat, ticks after boot, set against CLOCK_BOOTTIME, so a
// suspend in between does not shift it; Windows: GetProcessTimes). A pid
// reused since some moment names a process that started after it.
// On success returns the start on the system clock. On failure nullopt: no
// such process, one that may not be looked at, or a pid that cannot name
// one process (0, or beyond the platform's range).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> process_start_time(
    std::uint32_t pid);

}  // namespace qel

#endif  // QEL_PLATFORM_PROCESS_H_
