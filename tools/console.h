#ifndef QEL_TOOLS_CONSOLE_H_
#define QEL_TOOLS_CONSOLE_H_

// What `qel` needs to know about the terminal it prints to.
// console_posix.cpp holds the POSIX half.

#include <cstddef>
#include <optional>

namespace qel {

// True when standard output is a terminal.
bool stdout_is_terminal();

// The width in columns of the terminal on standard output, or nullopt when
// standard output is not a terminal or does not tell its width.
std::optional<std::size_t> stdout_terminal_columns();

}  // namespace qel

#endif  // QEL_TOOLS_CONSOLE_H_
