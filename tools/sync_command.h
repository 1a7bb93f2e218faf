#ifndef QEL_TOOLS_SYNC_COMMAND_H_
#define QEL_TOOLS_SYNC_COMMAND_H_

// `qel sync status|decline|remind-later|enable|reset`: where the user stands
// on cross-machine context sync, shown and changed by hand
// (sync_command.cpp).

#include <string>

#include <CLI/CLI.hpp>

namespace qel {

struct SyncCommandLine {
  CLI::App* status = nullptr;
  CLI::App* decline = nullptr;
  CLI::App* remind_later = nullptr;
  CLI::App* enable = nullptr;
  bool json = false;
  std::string delay = "12h";
  std::string remote;
};

// Adds the subcommand and its own subcommands to `app`; what they parse
// lands in `line`.
CLI::App* add_sync_subcommand(CLI::App& app, SyncCommandLine& line);

// Runs the subcommand that was parsed. Returns the exit status: 0 done, 1
// the record could not be stored, 2 a value that cannot be acted on.
int sync_command(const SyncCommandLine& line);

}  // namespace qel

#endif  // QEL_TOOLS_SYNC_COMMAND_H_
