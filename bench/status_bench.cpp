// Times `qel status` as a whole process on homes of 1, 100 and 1,000 owls
// against what reads the same home without SQLite (`ls -R` of it) and one
// SQLite read of it (the sqlite3 shell listing the registry), the three
// taking turns run by run, in an order that rotates every round, so that
// the machine's slow moments fall on every side of a ratio alike.
//
//   qel_status_bench [--qel PATH] [--against PATH] [--rounds N] [--runs N]
//
// --against adds another qel (a build from before a change, say), timed in
// the same turns, so that a before and an after meet the same moments.
//
// Each owl's spool is written by the library as senders write it: three
// appends, each through a connection of its own, and for every other owl a
// take of one row; every tenth owl has a registry row whose process has
// ended. Prints, per run and home, the medians of single runs and the two
// targets: 1,000 owls within 5 times `ls -R`, 100 owls within 10 ms.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "qel/registry.h"
#include "qel/spool.h"

extern char** environ;

namespace qel::bench {
namespace {

namespace fs = std::filesystem;

constexpr int HOMES[] = {1, 100, 1000};
constexpr double LS_RATIO_TARGET = 5.0;  // for 1,000 owls
constexpr double MS_TARGET = 10.0;       // for 100 owls

// Runs `argv` (argv[0] looked up on PATH) with QEL_HOME=`home` and its
// output on the null device, and returns its wall time in milliseconds. A
// start that fails or an exit status other than 0 ends the benchmark.
double timed_run(const std::vector<std::string>& argv, const fs::path& home) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = {"QEL_HOME=" + home.string()};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 9) != "QEL_HOME=") env_strings.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("cannot wait for " + argv[0]);
  }
  const double ms = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  return ms;
}

// The pid of a process that has ended: a registry row of an owl whose
// agent is gone.
std::uint32_t ended_pid() {
  pid_t pid;
  char arg0[] = "true";
  char* args[] = {arg0, nullptr};
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, args, environ) != 0) die("cannot start true");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return static_cast<std::uint32_t>(pid);
}

void fill_home(const fs::path& home, int owls) {
  const fs::path owlery = home / "owlery";
  const std::uint32_t gone = ended_pid();
  for (int i = 0; i < owls; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "owl-%04d", i);
    const fs::path perch = owlery / id;
    for (const char* body : {"first", "second", "third"}) {
      if (auto done = enqueue_message(perch, "bench", body); !done)
        die(std::string("append: ") + to_string(done.error()));
    }
    if (i % 2 == 1 && !take_pending(perch, 1)) die("take failed");
    if (i % 10 == 0) {
      if (auto done = register_agent(id, "127.0.0.1:1", gone, "bench", owlery); !done)
        die(std::string("register: ") + to_string(done.error()));
    }
  }
}

struct Subject {
  const char* name;
  std::vector<std::string> argv;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(int argc, char** argv) {
  std::string qel = QEL_CLI;
  std::string against;
  int rounds = 31, runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--qel" && i + 1 < argc) {
      qel = argv[++i];
    } else if (arg == "--against" && i + 1 < argc) {
      against = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: qel_status_bench [--qel PATH] [--against PATH] [--rounds N] "
                   "[--runs N]\n");
      return 2;
    }
  }
  std::string pattern = (fs::temp_directory_path() / "qel-status-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
  const fs::path scratch = pattern;
  struct Removal {
    fs::path path;
    ~Removal() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removal{scratch};

  for (int owls : HOMES) {
    std::fprintf(stderr, "writing a home of %d owls...\n", owls);
    fill_home(scratch / std::to_string(owls), owls);
  }
  std::printf("%-4s %6s %14s %10s %12s %10s %12s", "run", "owls", "qel status ms", "ls -R ms",
              "sqlite3 ms", "/ ls -R", "/ sqlite3");
  if (!against.empty()) std::printf(" %11s %10s", "against ms", "/ ls -R");
  std::printf("  %s\n", "target");
  for (int r = 1; r <= runs; ++r) {
    for (int owls : HOMES) {
      const fs::path home = scratch / std::to_string(owls);
      const std::string registry = (home / "owlery" / ".registry").string();
      std::vector<Subject> subjects = {
          {"status", {qel, "status"}},
          {"ls", {"ls", "-R", home.string()}},
          {"sqlite3",
           {"sqlite3", "-batch", "-init", "/dev/null", "-readonly", registry,
            "SELECT id, address, pid FROM agents"}},
      };
      if (!against.empty()) subjects.push_back({"against", {against, "status"}});
      std::vector<std::vector<double>> samples(subjects.size());
      for (std::size_t k = 0; k < subjects.size(); ++k) timed_run(subjects[k].argv, home);
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < subjects.size(); ++k) {
          const std::size_t s = (static_cast<std::size_t>(round) + k) % subjects.size();
          samples[s].push_back(timed_run(subjects[s].argv, home));
        }
      }
      const double status = median_of(samples[0]), ls = median_of(samples[1]),
                   sqlite = median_of(samples[2]);
      std::string target = "";
      if (owls == 1000)
        target = std::string(status / ls <= LS_RATIO_TARGET ? "met" : "MISSED") + " (<= 5x ls -R)";
      if (owls == 100) target = std::string(status <= MS_TARGET ? "met" : "MISSED") + " (<= 10 ms)";
      std::printf("%-4d %6d %14.2f %10.2f %12.2f %10.2f %12.2f", r, owls, status, ls, sqlite,
                  status / ls, status / sqlite);
      if (!against.empty()) {
        const double other = median_of(samples[3]);
        std::printf(" %11.2f %10.2f", other, other / ls);
      }
      std::printf("  %s\n", target.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("medians of %d runs each, taken in turns; qel: %s%s%s\n", rounds, qel.c_str(),
              against.empty() ? "" : "; against: ", against.c_str());
  return 0;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
  return qel::bench::run_main("qel_status_bench", qel::bench::run, argc, argv);
}
