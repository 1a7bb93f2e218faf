// One `qel hook` run as a host pays for it at each prompt, tool call and
// stop: the whole process, input from a file, answer into a file, against
// the same binary's start alone (`qel --version`). Each figure is a median
// and a 95th percentile of wall time in one run.
//
// usage: qel_hook_bench QEL [--rounds N]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "qel/perch_path.h"
#include "qel/settings.h"
#include "qel/spool.h"

extern char** environ;

namespace qel::bench {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) die("cannot write " + path.string());
}

// Runs `argv` with standard input from `in` and its output into files;
// returns the milliseconds from start to reaped.
double timed_run(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(argv[0] + " failed");
  return ms_since(start);
}

struct Row {
  const char* name;
  std::vector<std::string> args;  // after the binary
  std::string input;
  // Before each run: what the owl's spool and the settings hold.
  void (*prepare)(const fs::path& perch);
  // What the answer must hold, so that a row that measures nothing shows.
  const char* expect;
};

void nothing(const fs::path&) {}

void five_messages(const fs::path& perch) {
  for (int i = 0; i < 5; ++i)
    if (!enqueue_message(perch, "peer", std::string(200, 'm'))) die("enqueue");
}

void declined(const fs::path&) {
  SyncSettings s;
  s.state = SyncState::Declined;
  if (!save_sync_settings(s)) die("save settings");
}

void unset(const fs::path&) {
  if (!save_sync_settings(SyncSettings{})) die("save settings");
}

void print_row(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s %8.2f %8.2f\n", name, ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
}

int run(int argc, char** argv) {
  if (argc < 2) die("usage: qel_hook_bench QEL [--rounds N]");
  const std::string qel = argv[1];
  int rounds = 50;
  if (argc >= 4 && std::string(argv[2]) == "--rounds") rounds = std::atoi(argv[3]);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/qel-hook-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) die("mkdtemp");
  const fs::path root = dir;
  // A gh that answers at once, first on PATH.
  fs::create_directories(root / "bin");
  write_file(root / "bin" / "gh", "#!/bin/sh\nexit 0\n");
  fs::permissions(root / "bin" / "gh", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (root.string() + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("QEL_HOME", (root / "home").c_str(), 1);

  const std::string prompt =
      R"({"session_id":"s","cwd":"/srv/bench-owl","hook_event_name":"UserPromptSubmit",)"
      R"("prompt":"go on"})";
  const std::string start =
      R"({"session_id":"s","cwd":"/srv/bench-owl","hook_event_name":"SessionStart",)"
      R"("source":"startup"})";
  const Row rows[] = {
      {"floor: qel --version", {"--version"}, "", nothing, "qel "},
      {"UserPromptSubmit, no perch yet", {"hook"}, prompt, nothing, ""},
      {"UserPromptSubmit, 5 pending of 200 bytes", {"hook"}, prompt, five_messages, "qel-message-"},
      {"UserPromptSubmit, nothing pending (all delivered)", {"hook"}, prompt, nothing, ""},
      {"SessionStart --sync-offer, declined (gh probed)",
       {"hook", "--sync-offer"},
       start,
       declined,
       ""},
      {"SessionStart --sync-offer, unset (offer shown)",
       {"hook", "--sync-offer"},
       start,
       unset,
       "qel-ostrel-sync-prompt"},
  };
  const fs::path perch = *perch_dir("bench-owl");
  const fs::path in = root / "in", out = root / "out";
  std::printf("%-52s %8s %8s\n", "qel hook, one process a run (ms)", "median", "p95");
  for (const Row& row : rows) {
    write_file(in, row.input);
    std::vector<std::string> argv{qel};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // gh is probed for 500 ms: fewer rounds of those.
    const int n = row.args.size() > 1 ? std::max(5, rounds / 5) : rounds;
    std::vector<double> ms;
    // The first runs of a row, which warm the page cache, are not counted.
    constexpr int WARM_UP = 3;
    for (int r = 0; r < WARM_UP + n; ++r) {
      row.prepare(perch);
      const double took = timed_run(argv, in, out);
      if (r >= WARM_UP) ms.push_back(took);
      std::ifstream said(out, std::ios::binary);
      const std::string answer((std::istreambuf_iterator<char>(said)), {});
      if (std::string_view(row.expect).empty() ? !answer.empty()
                                               : answer.find(row.expect) == std::string::npos)
        die(std::string(row.name) + ": unexpected answer: " + answer.substr(0, 200));
    }
    print_row(row.name, ms);
  }
  fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
  return qel::bench::run_main("qel_hook_bench", qel::bench::run, argc, argv);
}
