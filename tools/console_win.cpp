#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <mutex>
#include <utility>

#include "console.h"

namespace qel {

namespace {

std::atomic<bool> stop_flag{false};
std::atomic<bool> handled_flag{false};
// Guards on_stop_call, which one thread sets and the console event thread reads and calls.
std::mutex on_stop_mutex;
std::function<void()> on_stop_call;

BOOL WINAPI on_console_event(DWORD event) {
  stop_flag = true;
  {
    std::lock_guard lock(on_stop_mutex);
    if (on_stop_call) on_stop_call();
  }
  // 80 sleeps of 50 ms make 4 seconds at most; stop_handled() ends the wait sooner. Ctrl-C and
  // Ctrl-Break skip it, since returning from them does not end the process.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the clean-up its time,
    // within the five seconds Windows allows.
    for (int i = 0; i < 80 && !handled_flag; ++i) ::Sleep(50);
  }
  // TRUE marks the event as handled, so the default handler, which would end the process, is not
  // run.
  return TRUE;
}

}  // namespace

void prepare_console() {
  ::SetConsoleOutputCP(CP_UTF8);
  // Text mode would write every line feed as CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    const int length = static_cast<int>(std::wcslen(wide[i]));
    std::string arg(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, wide[i], length,
                                                                   nullptr, 0, nullptr, nullptr)),
                    '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], length, arg.data(), static_cast<int>(arg.size()),
                          nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return args;
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

// A console, not any character device: _isatty holds for NUL too.
bool stdin_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::string_view end_of_input_keys() { return "Ctrl-Z, then Enter"; }

std::optional<std::size_t> stdout_terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!stdout_is_terminal() ||
      !::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return std::nullopt;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  if (width <= 0) return std::nullopt;
  return static_cast<std::size_t>(width);
}

void catch_stop_signals() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

// Windows calls the handler on a thread of its own already.
void watch_stop_signals(std::function<void()> on_stop) {
  {
    // Stored before the handler is installed, so that the first event already finds it.
    std::lock_guard lock(on_stop_mutex);
    on_stop_call = std::move(on_stop);
  }
  catch_stop_signals();
}

std::size_t read_stdin_some(char* data, std::size_t size) {
  DWORD n = 0;
  // ReadFile counts in a DWORD, so a larger request is cut to 0x10000000 bytes (256 MiB) and the
  // caller simply gets fewer than it asked for.
  const DWORD ask = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  // A closed pipe (ERROR_BROKEN_PIPE) is the end of input.
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), data, ask, &n, nullptr)) return 0;
  return n;
}

// A pipe on Windows has no wait that a stop could cut short here: the
// write blocks as long as its reader does.
bool write_stdout(std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
         std::fflush(stdout) == 0;
}

bool stop_requested() { return stop_flag; }

void request_stop() { stop_flag = true; }

void stop_handled() { handled_flag = true; }

}  // namespace qel
