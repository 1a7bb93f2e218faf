#ifndef QEL_TOOLS_RECEIVE_COMMANDS_H_
#define QEL_TOOLS_RECEIVE_COMMANDS_H_

// `qel recv` and `qel listen`: messages taken as an owl, from its spool or
// as they arrive (receive_commands.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace qel {

struct ReceiveLine {
  std::string owl;
  bool json = false;
  std::int64_t limit = -1;  // every row
  std::string address = "127.0.0.1:0";
  bool allow_non_loopback = false;
  bool follow = false;
  bool unverified = false;
  bool drop = false;
};

// Adds the command `name` ("recv" or "listen") to `app`; what it parses
// lands in `line`.
void add_receive_subcommand(CLI::App& app, std::string_view name, ReceiveLine& line);

// Runs the command `name` that was parsed, until a stop signal when it
// listens. Returns the exit status: 0 done, 1 failed, 2 a command line that
// cannot be acted on.
int run_receive_subcommand(std::string_view name, const ReceiveLine& line);

}  // namespace qel

#endif  // QEL_TOOLS_RECEIVE_COMMANDS_H_
