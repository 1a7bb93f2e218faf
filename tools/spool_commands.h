#ifndef QEL_TOOLS_SPOOL_COMMANDS_H_
#define QEL_TOOLS_SPOOL_COMMANDS_H_

// `qel spool` and `qel purge`: an owl's spool listed whatever the state of
// its messages, and tidied (spool_commands.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace qel {

struct SpoolLine {
  std::string owl;
  bool json = false;
  std::int64_t limit = -1;  // every row
  std::string older_than;
};

// Adds the command `name` ("spool" or "purge") to `app`; what it parses
// lands in `line`.
void add_spool_subcommand(CLI::App& app, std::string_view name, SpoolLine& line);

// Runs the command `name` that was parsed. Returns the exit status: 0 done,
// 1 the spool could not be read or purged, 2 a command line that cannot be
// acted on.
int run_spool_subcommand(std::string_view name, const SpoolLine& line);

}  // namespace qel

#endif  // QEL_TOOLS_SPOOL_COMMANDS_H_
