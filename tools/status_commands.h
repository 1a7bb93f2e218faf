#ifndef QEL_TOOLS_STATUS_COMMANDS_H_
#define QEL_TOOLS_STATUS_COMMANDS_H_

// `qel status`, `qel home`, `qel perch` and the completions' `qel __owls`:
// where things are and what they hold, creating nothing
// (status_commands.cpp).

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace qel {

struct StatusLine {
  std::string owl;
  bool json = false;
};

// Adds the command `name` ("status", "home", "perch" or "__owls") to `app`;
// what it parses lands in `line`.
void add_status_subcommand(CLI::App& app, std::string_view name, StatusLine& line);

// Runs the command `name` that was parsed. Returns the exit status: 0 done,
// 1 something could not be read, 2 an invalid owl id.
int run_status_subcommand(std::string_view name, const StatusLine& line);

}  // namespace qel

#endif  // QEL_TOOLS_STATUS_COMMANDS_H_
