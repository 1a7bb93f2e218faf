#ifndef QEL_TOOLS_SETUP_COMMAND_H_
#define QEL_TOOLS_SETUP_COMMAND_H_

// `qel setup claude-code|codex`: qel's hooks, its MCP server and the
// /ostrel-sync-setup command written into an agent host's own
// configuration, merged into what is there, and taken out again with
// --remove (setup_command.cpp).

#include <string>

#include <CLI/CLI.hpp>

namespace qel {

struct SetupCommandLine {
  std::string host;     // "claude-code" or "codex"
  std::string project;  // --project DIR; empty for the current directory
  bool user = false;    // --user: the host's configuration for every project
  std::string owl;      // --owl ID; empty for the default
  bool dry_run = false;
  bool remove = false;
};

// Adds the subcommand to `app`; what it parses lands in `line`.
CLI::App* add_setup_subcommand(CLI::App& app, SetupCommandLine& line);

// Runs the subcommand. Every file is checked and its new content worked out
// before any is written, so a refusal changes nothing. Returns the exit
// status: 0 done (or nothing to do), 1 a file refused or not written, 2 a
// command line that cannot be acted on.
int setup_command(const SetupCommandLine& line);

}  // namespace qel

#endif  // QEL_TOOLS_SETUP_COMMAND_H_
