/*
 * Walks a CLI11 command tree and returns text built from it: completion scripts for three shells
 * and a roff manual page. The generators share the helpers that pick the visible commands and
 * named options, and each quotes names and descriptions for its own target as it appends them.
 * Nothing is kept between calls. The command called "help" is treated apart in the completions,
 * because its argument is itself a command name.
 */
#include "generate.h"

#include <string>
#include <vector>

namespace qel {
namespace {

// The commands a user sees: hidden ones (no group) are left out.
std::vector<const CLI::App*> commands(const CLI::App& app) {
  // Given a filter, get_subcommands goes through the declared subcommands; without one it would
  // return those parsed from the command line. The pointers stay owned by `app`.
  std::vector<const CLI::App*> shown;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }))
    shown.push_back(sub);
  return shown;
}

std::vector<const CLI::Option*> options(const CLI::App& command) {
  // Positionals have no dashed name to complete, so they are left out here; man_page reads them
  // from the command itself.
  std::vector<const CLI::Option*> named;
  for (const CLI::Option* option : command.get_options())
    if (!option->get_positional()) named.push_back(option);
  return named;
}

// A flag expects 0 values. An option whose value may be omitted also has a minimum of 0 and counts
// as taking none.
bool takes_value(const CLI::Option& option) { return option.get_expected_min() > 0; }

// "-v --verbose": every name of the option.
std::vector<std::string> names_of(const CLI::Option& option) {
  // CLI11 keeps the names without their dashes.
  std::vector<std::string> names;
  for (const std::string& s : option.get_snames()) names.push_back("-" + s);
  for (const std::string& l : option.get_lnames()) names.push_back("--" + l);
  return names;
}

// The first paragraph of a description, on one line.
std::string summary(std::string_view text) {
  // Without a blank line find() gives npos, and substr then takes the whole text.
  std::string line(text.substr(0, text.find("\n\n")));
  for (char& c : line)
    if (c == '\n') c = ' ';
  return line;
}

std::string single_quoted(std::string_view text) {
  // A single quote cannot stand inside single quotes in a shell, so it closes them, adds an
  // escaped quote and opens them again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// roff text: backslashes escaped, hyphens as such, no line taken for a
// request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A second pass, because the first would have turned the backslash of \& into \e. The mark
  // prints nothing, so ".x" shows unchanged but is not read as a request, and it does no harm when
  // the text lands in the middle of a line.
  std::string escaped;
  bool line_start = true;
  for (char c : out) {
    if (line_start && (c == '.' || c == '\'')) escaped += "\\&";
    escaped += c;
    line_start = c == '\n';
  }
  return escaped;
}

}  // namespace

std::string bash_completion(const CLI::App& app) {
  std::vector<std::string> top = {"-h", "--help", "--version"};
  std::vector<std::string> names;
  for (const CLI::App* c : commands(app)) names.push_back(c->get_name());
  top.insert(top.end(), names.begin(), names.end());
  // Space-separated pairs of command and option run together, such as "send--to" for an option
  // --to of a command send. The script looks up $command$prev among them, so the same option name
  // can take a value in one command and none in another.
  std::string valued;
  std::string cases;
  for (const CLI::App* c : commands(app)) {
    std::vector<std::string> words;
    for (const CLI::Option* o : options(*c)) {
      for (const std::string& n : names_of(*o)) {
        words.push_back(n);
        if (takes_value(*o)) valued += " " + c->get_name() + n;
      }
    }
    if (c->get_name() == "help") words.insert(words.end(), names.begin(), names.end());
    cases += "    " + c->get_name() + ") words=" + single_quoted(join(words)) + " ;;\n";
  }
  // The script takes the first word before the cursor without a leading dash as the command. It
  // offers nothing after an option that wants a value, and otherwise lets compgen keep the words
  // that begin with what is typed. The spaces put around the list and the pattern make only whole
  // entries match. The leading space of `valued` is dropped, but not from an empty string, where
  // substr(1) would throw.
  return "# bash completion for qel, written by qel from its own command line.\n"
         "_qel() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i words\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac\n"
         "  done\n"
         "  # The value of an option is the user's to write.\n"
         "  case \" " + valued.substr(valued.empty() ? 0 : 1) + " \" in\n"
         "    *\" $command$prev \"*) COMPREPLY=(); return ;;\n"
         "  esac\n"
         "  case $command in\n"
         "    '') words=" + single_quoted(join(top)) + " ;;\n" + cases +
         "    *) words= ;;\n"
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _qel qel\n";
}

std::string zsh_completion(const CLI::App& app) {
  // zsh descriptions: no brackets, colons or single quotes in them.
  auto plain = [](std::string text) {
    for (char& c : text)
      if (c == '[' || c == ']' || c == ':' || c == '\'') c = ' ';
    return text;
  };
  std::string out =
      "#compdef qel\n"
      "# zsh completion for qel, written by qel from its own command line.\n"
      "_qel() {\n"
      "  local -a commands\n"
      "  commands=(\n";
  // _describe splits each entry at the colon into name and description, which is why plain() takes
  // colons out of the latter.
  for (const CLI::App* c : commands(app))
    out += "    '" + c->get_name() + ":" + plain(summary(c->get_description())) + "'\n";
  // words[1] is qel itself, so position 2 is the command and its name is what the case below looks
  // at.
  out +=
      "  )\n"
      "  if (( CURRENT == 2 )); then\n"
      "    _describe command commands\n"
      "    return\n"
      "  fi\n"
      "  case $words[2] in\n";
  for (const CLI::App* c : commands(app)) {
    out += "    " + c->get_name() + ")\n      _arguments";
    for (const CLI::Option* o : options(*c)) {
      const std::string desc = "[" + plain(summary(o->get_description())) + "]";
      // In an _arguments spec the part between the colons is the message shown for the value, and
      // the empty action after the second one offers no candidates: '--to[description]:TEXT:'.
      const std::string value = takes_value(*o) ? ":" + plain(o->get_type_name()) + ":" : "";
      for (const std::string& n : names_of(*o)) out += " \\\n        '" + n + desc + value + "'";
    }
    // Either way one more spec follows the options: the first argument of help is chosen from the
    // command names, while other commands accept any number of free arguments.
    if (c->get_name() == "help")
      out += " \\\n        '1:command:(" + [&] {
        std::string names;
        for (const CLI::App* s : commands(app)) names += (names.empty() ? "" : " ") + s->get_name();
        return names;
      }() + ")'";
    else
      out += " \\\n        '*:argument:'";
    // Each spec is joined to the line before by a backslash, so this bare line feed is what ends
    // the _arguments call.
    out += "\n      ;;\n";
  }
  out += "  esac\n}\n_qel \"$@\"\n";
  return out;
}

std::string fish_completion(const CLI::App& app) {
  // -f turns off file names as candidates for qel.
  std::string out =
      "# fish completion for qel, written by qel from its own command line.\n"
      "complete -c qel -f\n"
      "complete -c qel -n __fish_use_subcommand -s h -l help -d 'print the help'\n"
      "complete -c qel -n __fish_use_subcommand -l version -d 'print the version'\n";
  // Filled in the first loop and needed whole in the second, where help offers every visible
  // command.
  std::string names;
  for (const CLI::App* c : commands(app)) {
    names += (names.empty() ? "" : " ") + c->get_name();
    out += "complete -c qel -n __fish_use_subcommand -a " + c->get_name() + " -d " +
           single_quoted(summary(c->get_description())) + "\n";
  }
  for (const CLI::App* c : commands(app)) {
    // Quoted so that the condition, which contains a space, reaches -n as one argument.
    const std::string when = " -n " + single_quoted("__fish_seen_subcommand_from " + c->get_name());
    for (const CLI::Option* o : options(*c)) {
      out += "complete -c qel" + when;
      for (const std::string& s : o->get_snames()) out += " -s " + s;
      for (const std::string& l : o->get_lnames()) out += " -l " + l;
      // -r tells fish that the option must be followed by a value.
      if (takes_value(*o)) out += " -r";
      out += " -d " + single_quoted(summary(o->get_description())) + "\n";
    }
    if (c->get_name() == "help") out += "complete -c qel" + when + " -a " + single_quoted(names) + "\n";
  }
  return out;
}

std::string man_page(const CLI::App& app, const ManualSections& sections) {
  std::string out = ".TH QEL 1 \"\" \"qel " + roff(sections.version) +
                    "\" \"User Commands\"\n"
                    ".SH NAME\n"
                    "qel \\- messages for AI coding agents\n"
                    ".SH SYNOPSIS\n"
                    ".B qel\n"
                    ".I COMMAND\n"
                    "[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n"
                    ".br\n"
                    ".B qel\n"
                    "[\\fB\\-\\-help\\fR] [\\fB\\-\\-version\\fR]\n"
                    ".SH DESCRIPTION\n" +
                    roff(app.get_description()) + "\n.SH COMMANDS\n";
  for (const CLI::App* c : commands(app)) {
    std::string usage;
    // Reads get_options() directly, because options() drops the positionals wanted here. An
    // optional one goes in brackets: a required TO and an optional TEXT give " TO [TEXT]".
    for (const CLI::Option* o : c->get_options())
      if (o->get_positional())
        usage += " " + std::string(o->get_required() ? "" : "[") + o->get_name() +
                 (o->get_required() ? "" : "]");
    out += ".SS \"qel " + roff(c->get_name() + " [OPTIONS]" + usage) + "\"\n";
    const std::string text = c->get_description();
    // The view is shortened paragraph by paragraph and points into `text`, which must outlive it.
    std::string_view description = text;
    // Each blank line becomes a .PP request: "A\n\nB" is written as A, .PP, B. The last paragraph,
    // or the only one, is left for the line after the loop.
    for (std::size_t at; (at = description.find("\n\n")) != std::string_view::npos;) {
      out += roff(description.substr(0, at)) + "\n.PP\n";
      description.remove_prefix(at + 2);
    }
    out += roff(description) + "\n";
    for (const CLI::Option* o : options(*c)) {
      // Compared by pointer, so the help option is skipped whatever its names are.
      if (o == c->get_help_ptr()) continue;
      out += ".TP\n\\fB" + roff(join(names_of(*o))) + "\\fR";
      if (takes_value(*o)) out += " \\fI" + roff(o->get_type_name()) + "\\fR";
      out += "\n" + roff(o->get_description()) + "\n";
    }
  }
  // .TP takes the next line as the tag and indents what follows, so term and text each need a line
  // of their own. `code` sets the term in bold, for what a user types literally.
  auto entries = [&](std::string_view title, std::span<const HelpEntry> list, bool code) {
    out += ".SH " + std::string(title) + "\n";
    for (const HelpEntry& e : list)
      out += ".TP\n" + std::string(code ? "\\fB" : "") + roff(e.term) + (code ? "\\fR" : "") +
             "\n" + roff(e.text) + "\n";
  };
  entries("ENVIRONMENT", sections.environment, true);
  entries("EXIT STATUS", sections.exit_status, false);
  entries("EXAMPLES", sections.examples, true);
  out += ".SH SEE ALSO\nEach command explains itself with \\fBqel help\\fR \\fICOMMAND\\fR.\n";
  return out;
}

}  // namespace qel
