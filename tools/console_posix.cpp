/*
 * Stop signals end up in one atomic flag that the program polls, set either by a signal handler or
 * by a detached thread that takes the signals with sigwait. Terminal width and standard input are
 * read straight from the file descriptors.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "console.h"

namespace qel {

namespace {

// Atomic because a signal handler or the waiting thread writes it while other threads read it.
std::atomic<bool> stop_flag{false};

void on_stop_signal(int) { stop_flag = true; }

}  // namespace

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process.
void prepare_console() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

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

bool stop_requested() { return stop_flag; }

void stop_handled() {}

}  // namespace qel
