/*
 * Runs a test's action in a forked child under another uid and gid, and gives the parent two ways
 * to hear back: lines through a pipe, and the exit code. A ChildPipe must be made before the fork,
 * so that both processes hold its ends. The parent reads lines as they come and at the end
 * collects the child with wait_child, which leaves no zombie behind when the child overstays.
 */
#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "child.h"

namespace qel::test {

std::string other_user_unavailable() {
  if (::geteuid() == 0) return "";
  return "needs root: the other account is made by switching to uid 65534, which only root may do";
}

ChildPipe::ChildPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_ = fds[0];
  write_ = fds[1];
}

ChildPipe::~ChildPipe() {
  ::close(read_);
  ::close(write_);
}

void ChildPipe::send(const std::string& line) {
  const std::string bytes = line + "\n";
  (void)!::write(write_, bytes.data(), bytes.size());
}

std::string ChildPipe::receive(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The parent's own write end stays open, so a child that dies causes no end of file here; the
  // deadline is what ends that wait.
  while (buffered_.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{read_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    ssize_t n = ::read(read_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t end = buffered_.find('\n');
  std::string line = buffered_.substr(0, end);
  // One read may bring several lines: after "a\nb\n" this call returns "a" and "b\n" stays for the
  // next.
  buffered_.erase(0, end + 1);
  return line;
}

int fork_as_other_user(const std::function<int()>& act) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  // The group first: once the user is switched, it may no longer change it.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER_GID, OTHER_GID, OTHER_GID) != 0 ||
      ::setresuid(OTHER_UID, OTHER_UID, OTHER_UID) != 0)
    ::_exit(98);
  // Stays 99 when act throws. The _exit below skips the exit handlers and unflushed stdio buffers
  // copied from the parent.
  int code = 99;
  try {
    code = act();
  } catch (...) {
  }
  ::_exit(code);
}

int wait_child(int pid, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = wait_until(
      [&] {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      },
      limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qel::test
