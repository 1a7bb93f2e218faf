#ifndef QEL_TOOLS_HELP_COMMANDS_H_
#define QEL_TOOLS_HELP_COMMANDS_H_

// `qel help`, `qel version` and the build's `qel __generate`: qel telling
// about itself, and the help's layout (help_commands.cpp).

#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace qel {

struct HelpLine {
  std::string generate_dir;
};

// "qel 0.1.0 (commit 1a2b3c4d5e6f)" and "SQLite 3.40.1", one a line.
std::string version_text();

// CLI11's layout with every text wrapped at 80 columns. A command's
// description is a summary paragraph, then the rest after an empty line;
// the list of commands shows the summary alone.
std::shared_ptr<CLI::Formatter> help_formatter();

// The top level's footer: the environment, the exit codes and examples.
std::string top_footer();

// Adds the command `name` ("help", "version" or "__generate") to `app`;
// what it parses lands in `line`.
void add_help_subcommand(CLI::App& app, std::string_view name, HelpLine& line);

// Runs the command `name` that was parsed, of the command line `app`.
// Returns the exit status: 0 done, 1 a file could not be written.
int run_help_subcommand(std::string_view name, const CLI::App& app, const HelpLine& line);

}  // namespace qel

#endif  // QEL_TOOLS_HELP_COMMANDS_H_
