/*
 * Starts child processes for the benchmarks and watches what they print. spawn puts a child's
 * output and error on pipes; read_until polls one pipe and serves both read_messages and
 * announced_address, which differ in the text they wait for. reap comes last, since it blocks
 * until the child has ended. Errors raised through die unwind to run_main, which turns them into
 * status 1.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace qel::bench {

using namespace std::chrono_literals;

void die(const std::string& what) { throw std::runtime_error(what); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Child spawn(const std::vector<std::string>& argv) {
  int out[2], err[2];
  // O_CLOEXEC keeps the original pipe ends out of the child, while the copies dup2 makes on 1 and
  // 2 stay open. The parent closes its write ends after the spawn, or its reads would never see
  // the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

void reap(Child& child) {
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.out);
  ::close(child.err);
}

bool read_until(int fd, std::string* into, const std::function<bool(const std::string&)>& done) {
  char buf[65536];
  const auto deadline = Clock::now() + 60s;
  // The condition is asked again after each empty 100 ms wait, so it may also depend on state
  // another thread changes.
  while (!done(*into)) {
    if (Clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void read_messages(const Child& recv, const std::function<bool(std::size_t)>& enough) {
  std::string out;
  std::size_t counted_to = 0, count = 0;
  read_until(recv.out, &out, [&](const std::string& s) {
    for (std::size_t at; (at = s.find("from: ", counted_to)) != std::string::npos;) {
      ++count;
      // The next search starts just past the last match, so no block is counted twice. A marker
      // split between reads, "fro" then "m: ", is found once the rest arrives.
      counted_to = at + 1;
    }
    return enough(count);
  });
}

SocketAddress announced_address(const Child& child) {
  std::string err;
  const std::regex announced(R"(listening on (\S+))");
  std::smatch m;
  if (!read_until(child.err, &err,
                  [&](const std::string& s) { return std::regex_search(s, m, announced); }))
    die("no address announced: " + err);
  return *parse_socket_address(std::string(m[1]));
}

int run_main(const char* program, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

}  // namespace qel::bench
