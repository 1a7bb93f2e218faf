#ifndef QEL_TOOLS_CONSOLE_H_
#define QEL_TOOLS_CONSOLE_H_

// What `qel` needs of the terminal and of the signals that stop it.
// console_posix.cpp and console_win.cpp hold the two halves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Sets the console up for the program's output: UTF-8 text, written byte
// for byte (on Windows the console code page and binary standard streams;
// on POSIX nothing to do). A standard output that has gone away shows as a
// write error, never as a signal.
void prepare_console();

// The command line as UTF-8: argv itself on POSIX; on Windows, where argv
// is in the ANSI code page, the wide command line converted.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// True when standard output is a terminal.
bool stdout_is_terminal();

// True when standard input is a terminal.
bool stdin_is_terminal();

// The keys that end the input typed at this platform's terminal.
std::string_view end_of_input_keys();

// The width in columns of the terminal on standard output, or nullopt when
// standard output is not a terminal or does not tell its width.
std::optional<std::size_t> stdout_terminal_columns();

// From this call on, SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C,
// Ctrl-Break and closing the console) no longer end the process but set a
// flag that stop_requested() reads. A blocked write to standard output is
// cut short by them.
void catch_stop_signals();
bool stop_requested();
// Counts from now on as a stop signal would, for write_stdout and
// stop_requested: for a program whose input has ended.
void request_stop();

// As catch_stop_signals, and `on_stop` is called on a thread of its own at
// each of them, so that a program blocked in a wait can be woken. Call it
// before starting any thread: on POSIX the signals are blocked in the
// calling thread, which the threads it starts inherit, and one thread waits
// for them.
void watch_stop_signals(std::function<void()> on_stop);

// Writes all of `bytes` to standard output, unbuffered (std::cout must
// hold nothing). A write that waits for a reader gives up once a stop has
// been asked for and the output has then taken nothing for a second, so
// that a stop ends the program whatever its reader does.
// Returns true once every byte is written; false on a write error or after
// giving up, and at once for every call after giving up.
bool write_stdout(std::string_view bytes);

// Reads at most `size` bytes of standard input, as they come, byte for
// byte. Returns the count; 0 at the end of input or on a read error.
std::size_t read_stdin_some(char* data, std::size_t size);

// Tells a console that is being closed that the clean-up after a stop is
// done, so that the process may end (Windows gives it a few seconds).
void stop_handled();

}  // namespace qel

#endif  // QEL_TOOLS_CONSOLE_H_
