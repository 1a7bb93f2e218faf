#ifndef QEL_TOOLS_GENERATE_H_
#define QEL_TOOLS_GENERATE_H_

// The shell completions and the manual page, written from the one
// definition of the command line, so that they cannot drift from it.

#include <CLI/CLI.hpp>

#include <span>
#include <string>
#include <string_view>

namespace qel {

// A term and its explanation: an environment variable, an exit status, an
// example command.
struct HelpEntry {
  std::string_view term;
  std::string_view text;
};

struct ManualSections {
  std::string_view version;
  std::span<const HelpEntry> environment;
  std::span<const HelpEntry> exit_status;
  std::span<const HelpEntry> examples;
};

std::string bash_completion(const CLI::App& app);
std::string zsh_completion(const CLI::App& app);
std::string fish_completion(const CLI::App& app);
// qel(1) in roff, the man macros.
std::string man_page(const CLI::App& app, const ManualSections& sections);

}  // namespace qel

#endif  // QEL_TOOLS_GENERATE_H_
