/*
 * Lays out qel's help text and answers the commands by which qel describes itself. A CLI11
 * formatter wraps descriptions to fixed columns, and three constant tables of terms and
 * explanations feed both the help footer and the manual page, so one edit changes both. A command
 * is first registered on the CLI::App, parsing then fills the HelpLine, and the run function acts
 * on it by name. The generating path reads the same CLI::App to write the completions and the
 * manual.
 */
#include "help_commands.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <system_error>
#include <utility>

#include "command_line.h"
#include "generate.h"
#include "qel/version.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t HELP_COLUMNS = 80;
// Leaves 80 - 26 = 54 columns for the text beside a name.
constexpr std::size_t HELP_NAME_COLUMNS = 26;

class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter() { column_width(HELP_NAME_COLUMNS); }
  std::string make_description(const CLI::App* app) const override {
    const std::string& text = app->get_description();
    return text.empty() ? std::string() : wrap(text, HELP_COLUMNS) + "\n";
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    const std::string& text = sub->get_description();
    std::stringstream out;
    // Cuts at the first empty line before wrapping; without one, find gives npos and substr keeps
    // the whole description.
    CLI::detail::format_help(out, sub->get_name(),
                             wrap(text.substr(0, text.find("\n\n")), summary_columns()),
                             HELP_NAME_COLUMNS);
    return out.str();
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return wrap(option->get_description(), summary_columns());
  }

 private:
  static std::size_t summary_columns() { return HELP_COLUMNS - HELP_NAME_COLUMNS; }
};

// HelpEntry holds views only, so these tables need static storage: the spans handed to the manual
// and the footer point straight into them.
constexpr HelpEntry ENVIRONMENT[] = {
    {"QEL_HOME",
     "the qel home; else $XDG_DATA_HOME/qel when that is an absolute path, else "
     "~/.local/share/qel"},
    {"QEL_OWL", "the owl of qel hook and qel mcp when --owl is not given"},
    {"COLUMNS", "the width qel spool fits its lines to, before the terminal's own"},
};
constexpr HelpEntry EXIT_STATUS[] = {
    {"0", "done"},
    {"1", "failed, the message was not delivered, or send --no-create found no such owl"},
    {"2", "usage: an unknown command or option, a bad value, an invalid owl id"},
};
constexpr HelpEntry EXAMPLES[] = {
    {"qel recv --follow my-owl", "receive as my-owl until Ctrl-C"},
    {"qel send --from me my-owl hello", "send to it: live, else into its spool"},
    {"qel recv -n 1 my-owl", "take the oldest message pending for it"},
    {"qel spool my-owl", "every message of its spool, whatever its state"},
    {"qel status", "every owl, what waits and who listens"},
};

// Writes the completions and the manual page into `dir`: qel.bash, _qel,
// qel.fish and qel.1.
int generate_command(const CLI::App& app, const fs::path& dir) {
  const ManualSections sections{version(), ENVIRONMENT, EXIT_STATUS, EXAMPLES, manual_date()};
  // All four texts are built before the directory is touched, so an exception while building one
  // leaves no files behind.
  const std::pair<const char*, std::string> files[] = {
      {"qel.bash", bash_completion(app)},
      {"_qel", zsh_completion(app)},
      {"qel.fish", fish_completion(app)},
      {"qel.1", man_page(app, sections)},
  };
  std::error_code ec;
  // The error code is not examined here: if the directory cannot be made, opening the first file
  // in it fails and is reported below.
  fs::create_directories(dir, ec);
  for (const auto& [name, text] : files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open or write leaves the stream in a failed state, so this one test covers both.
    // The first failure ends the run, and files already written stay.
    if (!out.flush()) return report(FAILURE, "cannot write " + shown(dir / name));
  }
  return 0;
}

}  // namespace

std::string version_text() {
  std::string text = "qel " + std::string(version());
  if (!build_commit().empty()) text += " (commit " + std::string(build_commit()) + ")";
  return text + "\nSQLite " + std::string(sqlite_version());
}

std::shared_ptr<CLI::Formatter> help_formatter() { return std::make_shared<WrappingFormatter>(); }

std::string top_footer() {
  std::string out;
  // Text starts after two spaces and the term column. With 24 term columns it wraps at 80 - 2 - 24
  // = 54 and later lines are indented by 26, in line with the option list.
  auto section = [&](std::string_view title, std::span<const HelpEntry> entries,
                     std::size_t term_columns) {
    out += std::string(title) + ":\n";
    for (const HelpEntry& e : entries) {
      std::string text = wrap(e.text, HELP_COLUMNS - 2 - term_columns);
      // Inserting after the newline leaves `at` on it, so stepping by one moves past it and the
      // same break is not indented twice.
      for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 1)
        text.insert(at + 1, std::string(2 + term_columns, ' '));
      out += "  " + pad_to(e.term, term_columns) + text + "\n";
    }
    out += "\n";
  };
  section("Environment", ENVIRONMENT, HELP_NAME_COLUMNS - 2);
  section("Exit status", EXIT_STATUS, HELP_NAME_COLUMNS - 2);
  // The longest example command has 31 characters, too wide for the 24 columns used above; 34
  // leaves 44 for its text.
  section("Examples", EXAMPLES, 34);
  return out + "'qel help COMMAND' or 'qel COMMAND --help' explains each command.";
}

void add_help_subcommand(CLI::App& app, std::string_view name, HelpLine& line) {
  if (name == "version") {
    app.add_subcommand("version", "Print the version of qel and of SQLite, as --version does.");
  } else if (name == "help") {
    app.add_subcommand("help", "Explain qel, or COMMAND, as --help does.")
        ->add_option("COMMAND", "the command to explain");
  } else {
    // Written at build time into the package (hidden from the help).
    CLI::App* generate =
        app.add_subcommand("__generate", "Write the completions and qel(1) into DIR.");
    generate->group("");
    // CLI11 writes the parsed value through this reference, so `line` must outlive the parse.
    generate->add_option("DIR", line.generate_dir)->required();
  }
}

// The fallback differs from add_help_subcommand's: an unmatched name prints the top-level help
// here, but registers "__generate" there.
int run_help_subcommand(std::string_view name, const CLI::App& app, const HelpLine& line) {
  if (name == "version") {
    std::cout << version_text() << '\n';
    return 0;
  }
  if (name == "__generate") return generate_command(app, line.generate_dir);
  std::cout << app.help();  // "qel help" alone
  return 0;
}

}  // namespace qel
