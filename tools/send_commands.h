#ifndef QEL_TOOLS_SEND_COMMANDS_H_
#define QEL_TOOLS_SEND_COMMANDS_H_

// `qel send` and `qel sync-offer`: what hands a message to an owl
// (send_commands.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace qel {

struct SendLine {
  std::string owl;
  std::string from;
  std::string body;
  CLI::Option* body_option = nullptr;  // BODY, to tell an empty one from none
  std::string body_file;
  std::string ttl = "0";
  bool no_create = false;
  bool verbose = false;
  bool json = false;
};

// Adds the command `name` ("send" or "sync-offer") to `app`; what it parses
// lands in `line`.
void add_send_subcommand(CLI::App& app, std::string_view name, SendLine& line);

// Runs the command `name` that was parsed. Returns the exit status: 0 done,
// 1 not delivered, 2 a command line that cannot be acted on.
int run_send_subcommand(std::string_view name, const SendLine& line);

}  // namespace qel

#endif  // QEL_TOOLS_SEND_COMMANDS_H_
