#ifndef QEL_TOOLS_GENERATE_H_
#define QEL_TOOLS_GENERATE_H_

// The shell completions and the manual page, written from the one
// definition of the command line, so that they cannot drift from it.

#include <CLI/CLI.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  std::string date;  // YYYY-MM-DD, as manual_date() gives it
};

// The manual's date: the day of SOURCE_DATE_EPOCH when it holds a Unix time
// (so that a build can be reproduced), else today, in UTC, as YYYY-MM-DD.
std::string manual_date();

// The owl ids under `owlery`, sorted: each directory there, and in each
// one's "nested", that is the perch its name gives (a nested id under the
// parent it names or was given) and holds an entry of its own (a directory
// that holds only "nested" is a parent's and no perch). Creates nothing and
// never throws; an
// owlery that cannot be read has none. An id a shell could not take as one
// line (a control character, bytes that are not UTF-8) is left out.
std::vector<std::string> owl_ids(const std::filesystem::path& owlery);

// The completion scripts. Each offers the commands and options of the
// command line with their descriptions as written, owl ids where an owl is
// named (through the hidden "qel __owls"), files only where a path is
// wanted, and nothing for other free values.
std::string bash_completion(const CLI::App& app);
std::string zsh_completion(const CLI::App& app);
std::string fish_completion(const CLI::App& app);
// qel(1) in roff, the man macros.
std::string man_page(const CLI::App& app, const ManualSections& sections);

}  // namespace qel

#endif  // QEL_TOOLS_GENERATE_H_
