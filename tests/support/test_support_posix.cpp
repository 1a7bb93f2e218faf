/*
 * Implements the POSIX side of the test helpers with setenv, fork, posix_spawn, mmap and the /proc
 * file system. The environment setters change this process, and run_process starts from that
 * environment, so a variable set earlier reaches its child too unless `env` overrides it. Facts
 * about processes, such as parentage, end and open descriptors, are read from /proc.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

extern char** environ;

namespace qel::test {
namespace fs = std::filesystem;

void set_env_var(const std::string& name, const std::string& value) {
  // ASSERT_EQ leaves only this function, so after a failure the calling test still runs on.
  ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0) << name;
}

void unset_env_var(const std::string& name) { ASSERT_EQ(::unsetenv(name.c_str()), 0) << name; }

std::optional<std::string> get_env_var(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

const std::string NOT_UNICODE = "\xff\xfe";

fs::path name_without_utf8(const std::string& prefix, const std::string& suffix) {
  return prefix + "\xff" + suffix;
}

fs::path point_default_home_at(const fs::path& base) {
  unset_env_var("XDG_DATA_HOME");
  set_env_var("HOME", base.string());
  return base / ".local" / "share" / "qel";
}

std::string unset_default_home_vars() {
  unset_env_var("XDG_DATA_HOME");
  unset_env_var("HOME");
  return "HOME must be set: NotPresent";
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

const char* const GH_FILE = "gh";

fs::path write_gh_stub(const fs::path& dir, const std::string& body) {
  auto path = dir / "gh";
  write_all(path, "#!/bin/sh\n" + body + "\n");
  // The kernel needs the execute bit to start the script, and /bin/sh needs the read bit to load
  // it.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Split at the first '=' only: "A=1=2" is the name A with the value "1=2".
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // The pointers lead into env_strings, so that vector must be complete before they are taken:
  // growing it would move the strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the child. The copies that dup2 puts on 1 and 2
  // do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program, and argv must not
  // be empty.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While a write end is open here, the reads below would never meet end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ProcessResult result;
  auto drain = [](int fd, std::string* into) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) into->append(buf, static_cast<size_t>(n));
    }
    close(fd);
  };
  // Both pipes are read at once. Read one after the other, a child that fills the stderr pipe
  // would block while this side still waits for the end of stdout.
  std::thread err_reader(drain, err_pipe[0], &result.err);
  drain(out_pipe[0], &result.out);
  err_reader.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own descriptor
}

std::vector<int> child_pids() {
  std::vector<int> pids;
  std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then passed over.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces and parentheses, so the
    // last ')' counts. From "12 (a) b) S 7 1" the rest is "S 7 1", which gives state S and parent
    // 7.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat line means the process is gone, and state Z means it has ended but is not reaped.
    // This comes before the deadline check, so a limit of zero still looks once.
    if (!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void end_process(int pid) { ::kill(pid, SIGKILL); }

HugeRegion::HugeRegion() {
  // Untouched pages take no memory, and MAP_NORESERVE asks the kernel not to set swap space aside
  // for them.
  void* p = ::mmap(nullptr, SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  data_ = p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
}

HugeRegion::~HugeRegion() {
  if (data_) ::munmap(const_cast<char*>(data_), SIZE);
}

std::uint32_t ended_process_pid() {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ::_exit(0);
  int status = 0;
  // Reaping matters: until then the child is a zombie and its pid still exists.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return static_cast<std::uint32_t>(pid);
}

}  // namespace qel::test
