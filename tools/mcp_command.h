#ifndef QEL_TOOLS_MCP_COMMAND_H_
#define QEL_TOOLS_MCP_COMMAND_H_

// `qel mcp --owl ID`: the Model Context Protocol server of one owl over
// standard input and output (mcp_command.cpp).

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace qel {

// Adds the subcommand to `app`; its owl id lands in `owl`.
CLI::App* add_mcp_subcommand(CLI::App& app, std::string& owl);

// Serves as `owl`, or without one as qel hook names a session's owl
// (QEL_OWL, else the current directory's name), until the end of input or a
// stop signal, then removes the registration. Returns the exit status.
int mcp_command(std::optional<std::string> owl);

}  // namespace qel

#endif  // QEL_TOOLS_MCP_COMMAND_H_
