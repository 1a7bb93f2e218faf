#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "console.h"

namespace qel {

namespace {

// Atomic because a signal handler or the waiting thread writes it while other threads read it.
std::atomic<bool> stop_flag{false};

void on_stop_signal(int) { stop_flag = true; }

}  // namespace

void prepare_console() {
  ::signal(SIGPIPE, SIG_IGN);
  // A standard stream that was closed (`qel recv OWL >&-`) would lend its
  // number to the next file opened, and output meant for the user would
  // land in, say, the reader lock, with the rows marked as shown. /dev/null
  // opened for reading takes the place: a write there fails, as it should.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string_view end_of_input_keys() { return "Ctrl-D"; }

std::optional<std::size_t> stdout_terminal_columns() {
  winsize size{};
  // A terminal may answer the ioctl with 0 columns, which counts as not knowing its width.
  if (!stdout_is_terminal() || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
    return std::nullopt;
  return size.ws_col;
}

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a write blocked on a full pipe gives up
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void watch_stop_signals(std::function<void()> on_stop) {
  sigset_t stops;
  sigemptyset(&stops);
  // sigwait needs its signals blocked in every thread: one left unblocked elsewhere would take its
  // default action there and end the process.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // Waits for the rest of the process's life; ending the process ends it.
  std::thread([stops, on_stop = std::move(on_stop)] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&stops, &sig) != 0) continue;
      stop_flag = true;
      on_stop();
    }
  }).detach();
}

std::size_t read_stdin_some(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool write_stdout(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::seconds STOP_PATIENCE{1};
  // A write into a pipe or socket of at most PIPE_BUF bytes, once poll says
  // it has room, does not block: the wait stays in poll, where a stop can
  // be noticed. Anything else takes the whole rest at once.
  struct stat st {};
  const bool may_block =
      ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  // Once given up on, the output stays given up on: each later write
  // would wait its own second, and the output may end inside a message.
  static std::atomic<bool> abandoned{false};
  if (abandoned) return false;
  std::optional<Clock::time_point> stopped_at;
  while (!bytes.empty()) {
    if (may_block) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      const int ready = ::poll(&out, 1, 100);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) {
        if (stop_flag && !stopped_at) stopped_at = Clock::now();
        if (stopped_at && Clock::now() - *stopped_at >= STOP_PATIENCE) {
          abandoned = true;
          return false;
        }
        continue;
      }
      if (out.revents & (POLLERR | POLLNVAL)) return false;
    }
    const std::size_t chunk =
        may_block ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    stopped_at.reset();  // it still takes bytes: the reader is there
  }
  return true;
}

bool stop_requested() { return stop_flag; }

void request_stop() { stop_flag = true; }

void stop_handled() {}

}  // namespace qel
