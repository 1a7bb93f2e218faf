// qel: the library's calls on the command line. Each subcommand is a thin
// layer over one of them; every error reaches standard error as "qel: ...".
// The commands live in groups of a file each (send_commands.cpp,
// receive_commands.cpp, ...); this file parses the line and hands it to the
// group of the command it names.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "help_commands.h"
#include "hook_command.h"
#include "mcp_command.h"
#include "qel/error.h"
#include "receive_commands.h"
#include "send_commands.h"
#include "setup_command.h"
#include "spool_commands.h"
#include "status_commands.h"
#include "sync_command.h"
#include "text.h"

namespace qel {
namespace {

enum class Group { Send, Spool, Status, Help, Receive, Mcp, Hook, Sync, Setup };

struct Command {
  std::string_view name;
  Group group;
  // Whether a line naming it may define it alone: "help" and "__generate"
  // need every command.
  bool alone = true;
};

// Every command, in the order of the help.
constexpr Command COMMANDS[] = {
    {"sync-offer", Group::Send}, {"send", Group::Send},
    {"spool", Group::Spool},     {"perch", Group::Status},
    {"home", Group::Status},     {"status", Group::Status},
    {"version", Group::Help},    {"help", Group::Help, false},
    {"recv", Group::Receive},    {"listen", Group::Receive},
    {"purge", Group::Spool},     {"mcp", Group::Mcp},
    {"hook", Group::Hook},       {"sync", Group::Sync},
    {"setup", Group::Setup},     {"__generate", Group::Help, false},
    {"__owls", Group::Status},
};

const Command* find_command(std::string_view name) {
  for (const Command& c : COMMANDS)
    if (c.name == name) return &c;
  return nullptr;
}

// What each group's commands parse, and what run() needs of the commands
// that define themselves.
struct Lines {
  SendLine send;
  SpoolLine spool;
  StatusLine status;
  HelpLine help;
  ReceiveLine receive;
  std::string mcp_owl;
  CLI::App* mcp = nullptr;
  HookOptions hook_options;
  CLI::App* hook = nullptr;
  SyncCommandLine sync;
  SetupCommandLine setup;
};

void define(CLI::App& app, const Command& c, Lines& lines) {
  switch (c.group) {
    case Group::Send: add_send_subcommand(app, c.name, lines.send); break;
    case Group::Spool: add_spool_subcommand(app, c.name, lines.spool); break;
    case Group::Status: add_status_subcommand(app, c.name, lines.status); break;
    case Group::Help: add_help_subcommand(app, c.name, lines.help); break;
    case Group::Receive: add_receive_subcommand(app, c.name, lines.receive); break;
    case Group::Mcp: lines.mcp = add_mcp_subcommand(app, lines.mcp_owl); break;
    case Group::Hook: lines.hook = add_hook_subcommand(app, lines.hook_options); break;
    case Group::Sync: add_sync_subcommand(app, lines.sync); break;
    case Group::Setup: add_setup_subcommand(app, lines.setup); break;
  }
}

int run_command(const CLI::App& app, const Command& c, const Lines& lines) {
  switch (c.group) {
    case Group::Send: return run_send_subcommand(c.name, lines.send);
    case Group::Spool: return run_spool_subcommand(c.name, lines.spool);
    case Group::Status: return run_status_subcommand(c.name, lines.status);
    case Group::Help: return run_help_subcommand(c.name, app, lines.help);
    case Group::Receive: return run_receive_subcommand(c.name, lines.receive);
    case Group::Mcp:
      return mcp_command(lines.mcp->count("--owl") ? std::optional(lines.mcp_owl) : std::nullopt);
    case Group::Hook: return hook_command(lines.hook_options, *lines.hook);
    case Group::Sync: return sync_command(lines.sync);
    case Group::Setup: return setup_command(lines.setup);
  }
  return FAILURE;
}

int run(int argc, char** argv) {
  CLI::App app{
      "qel: messages for AI coding agents. Send to an owl, receive as one, see what "
      "waits in its spool.",
      "qel"};
  app.formatter(help_formatter());
  // Set before the subcommands are made: they copy it.
  app.failure_message(
      [](const CLI::App* failed, const CLI::Error& e) { return parse_error_text(*failed, e); });
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text, "print the version of qel and of SQLite");

  // A line that names a command defines that one alone, options and all:
  // defining every command costs a short run more than all its other work
  // (most of the instructions of `qel home`). Any other line, and help for
  // the whole, gets every one.
  const std::string_view named = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  const Command* alone = find_command(named);
  if (alone && !alone->alone) alone = nullptr;
  Lines lines;
  for (const Command& c : COMMANDS)
    if (!alone || &c == alone) define(app, c, lines);

  // After the subcommands, which would copy it; only the whole help shows it.
  if (!alone) app.footer(top_footer());

  std::vector<std::string> args = utf8_arguments(argc, argv);
  // "qel help [COMMAND]" is "qel [COMMAND] --help".
  if (args.size() >= 2 && args[1] == "help" && (args.size() == 2 || !args[2].starts_with('-'))) {
    args.erase(args.begin() + 1);
    args.push_back("--help");
  }
  // CLI11 would call any of these "a subcommand is required".
  if (args.size() < 2) {
    std::cerr << usage_error("a command is required", "");
    return USAGE_ERROR;
  }
  const std::string& first = args[1];
  if (first.starts_with('-') && first != "-h" && first != "--help" && first != "--version") {
    std::cerr << usage_error(unknown_option(app, first), "");
    return USAGE_ERROR;
  }
  const std::vector<CLI::App*> commands = app.get_subcommands([](CLI::App*) { return true; });
  const bool known = std::any_of(commands.begin(), commands.end(),
                                 [&](const CLI::App* c) { return c->get_name() == first; });
  if (!first.starts_with('-') && !known) {
    std::cerr << usage_error(
        "unknown command '" + displayable(first) + "'" + suggestion(first, command_names(app)), "");
    return USAGE_ERROR;
  }
  try {
    std::vector<const char*> arg_ptrs;
    for (const std::string& arg : args) arg_ptrs.push_back(arg.c_str());
    app.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    // A hook's status 2 stops the host's turn: the hook says why and lets it go on.
    if (first == "hook") return 0;
    return status == 0 ? 0 : USAGE_ERROR;
  }
  std::string path;
  parsed_command(app, path);
  set_usage_command(path);
  const std::vector<CLI::App*> parsed = app.get_subcommands();
  if (parsed.empty()) {
    std::cout << app.help();
    return 0;
  }
  return run_command(app, *find_command(parsed.front()->get_name()), lines);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  qel::prepare_console();
  // A notice never waits for standard output to drain.
  std::cerr.tie(nullptr);
  int status;
  try {
    status = qel::run(argc, argv);
  } catch (const qel::FatalError& e) {
    qel::say(qel::fatal_text(e.what()));
    return qel::FAILURE;
  } catch (const std::exception& e) {
    return qel::report(qel::FAILURE, e.what());
  } catch (...) {
    return qel::report(qel::FAILURE, "unexpected error");
  }
  if (!(std::cout << std::flush) && status == 0)
    return qel::report(qel::FAILURE, "cannot write to standard output");
  return status;
}
