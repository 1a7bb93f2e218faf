#ifndef QEL_TOOLS_HOOK_COMMAND_H_
#define QEL_TOOLS_HOOK_COMMAND_H_

// `qel hook [--owl ID] [--sync-offer]`: the command an agent host runs as
// its hook (hook_command.cpp).

#include <string>

#include <CLI/CLI.hpp>

namespace qel {

struct HookOptions {
  std::string owl;
  bool owl_given = false;
  bool sync_offer = false;
};

// Adds the subcommand to `app`; what it is given lands in `options`.
CLI::App* add_hook_subcommand(CLI::App& app, HookOptions& options);

// Answers one hook call: reads its JSON from standard input, writes the
// answer on standard output. Returns 0 whatever happens, so that the host's
// turn goes on; what went wrong is one line on standard error.
int hook_command(const HookOptions& options, const CLI::App& hook);

}  // namespace qel

#endif  // QEL_TOOLS_HOOK_COMMAND_H_
