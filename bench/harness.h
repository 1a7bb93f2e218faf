#ifndef QEL_BENCH_HARNESS_H_
#define QEL_BENCH_HARNESS_H_

// What the benchmark programs share: how a run stops, how it times, and
// the child processes it starts and reads.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/net.h"

namespace qel::bench {

using Clock = std::chrono::steady_clock;

// Stops the run: throws, for run_main to print.
[[noreturn]] void die(const std::string& what);

// Milliseconds from `start` to now.
double ms_since(Clock::time_point start);

// A child with standard output and error on pipes.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
};

// On success, `argv` (argv[0] a path) runs with its output and error on
// the pipes of the Child returned. On failure, the run stops.
Child spawn(const std::vector<std::string>& argv);

// Waits for `child` to end and closes its pipes.
void reap(Child& child);

// Reads `fd` into `into` until `done` holds for what was read (asked at
// least every 100 ms), for at most a minute. On success, true. On failure
// (the end of `fd`, an error, or the minute over), false.
bool read_until(int fd, std::string* into, const std::function<bool(const std::string&)>& done);

// Reads the messages `qel recv --follow` prints on `recv`'s output, each a
// block starting "from: ", until `enough` holds for how many came, within
// read_until's bound.
void read_messages(const Child& recv, const std::function<bool(std::size_t)>& enough);

// The address `child` announces as "listening on ADDRESS" on its standard
// error. On failure (no such line within read_until's bound), the run stops.
SocketAddress announced_address(const Child& child);

// `run(argc, argv)`'s status; a run that stops prints "PROGRAM: why" on
// standard error and gives 1.
int run_main(const char* program, int (*run)(int, char**), int argc, char** argv);

}  // namespace qel::bench

#endif  // QEL_BENCH_HARNESS_H_
