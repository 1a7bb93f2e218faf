// What qel writes from its command line at build time. The completions as
// bash, zsh and fish run them: each shell loads the script qel wrote,
// completes a command line, and the test reads what it offers; owl ids come
// from a real owlery through `qel __owls`. The manual page as mandoc reads
// it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel/version.h"
#include "test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// What a shell offers for a line: each word with its description ("" when
// the shell shows none).
using Offered = std::map<std::string, std::string>;

// Completes `line` with bash's completion function: COMP_WORDS as bash
// splits the line at blanks, the last word the one completed. COMPREPLY
// holds what bash inserts, quoted as for the shell: unquoted here.
Offered bash_offers(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    // bash parts "--option=value" at the '=', as COMP_WORDBREAKS has it.
    const std::size_t eq = w.find('=');
    if (w.starts_with("--") && eq != std::string::npos) {
      words.insert(words.end(), {w.substr(0, eq), "=", w.substr(eq + 1)});
    } else {
      words.push_back(w);
    }
  }
  if (line.ends_with(' ')) words.push_back("");
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  ProcessResult r = test::run_process({"/bin/bash", "--norc", "--noprofile", "-c",
                                       "source \"$1\" && COMP_WORDS=(" + array +
                                           ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                                           " && _qel && printf '%s\\n' \"${COMPREPLY[@]}\"",
                                       "bash", std::string(QEL_SHARE_DIR) + "/qel.bash"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Offered out;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    std::string word;
    for (std::size_t i = 0; i < l.size(); ++i)
      word += l[i] == '\\' && i + 1 < l.size() ? l[++i] : l[i];
    if (!word.empty()) out[word] = "";
  }
  return out;
}

// Types the line and a tab into an interactive zsh on a pseudo terminal
// (zpty), with compinit loading _qel from its directory, and records each
// match that the completion adds with what zsh shows for it. The wait for
// the completion to end is bounded (400 polls of 50 ms).
constexpr const char* ZSH_DRIVER = R"zsh(
zmodload zsh/zpty || exit 3
out=$ZDOTDIR/matches
: >$out
cat >$ZDOTDIR/.zshrc <<'RC'
PS1='> '
# Wide enough that no description is cut to the terminal.
stty columns 1000 2>/dev/null
fpath=($QEL_COMPLETIONS $fpath)
autoload -U compinit && compinit -u -D
compadd() {
  # Calls that only ask what would match add nothing: passed on as they are.
  if (( ${@[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi
  local -a __matches __shown
  local __i __d=
  for ((__i = 1; __i < $#; __i++)); do [[ ${@[__i]} == -d ]] && __d=${@[__i+1]}; done
  [[ -n $__d ]] && __shown=("${(@P)__d}")
  builtin compadd -O __matches "$@"
  [[ -n $__d ]] && builtin compadd -D __shown "$@"
  for ((__i = 1; __i <= $#__matches; __i++)); do
    print -r -- "match ${__matches[__i]}	${__shown[__i]}" >>$ZDOTDIR/matches
  done
  builtin compadd "$@"
}
_capture() {
  _main_complete
  print -r -- end >>$ZDOTDIR/matches
  compstate[insert]=
  compstate[list]=
}
zle -C capture complete-word _capture
bindkey '^I' capture
RC
zpty z zsh -i
zpty -w -n z "$1"$'\t'
for ((i = 0; i < 400; i++)); do
  grep -q '^end$' $out && break
  zpty -r -t z line 2>/dev/null
  sleep 0.05
done
zpty -d z
cat $out
)zsh";

Offered zsh_offers(const std::string& line, const fs::path& dotdir) {
  ProcessResult r =
      test::run_process({"/bin/zsh", "-f", "-c", ZSH_DRIVER, "zsh", line},
                        {{"ZDOTDIR", dotdir.string()}, {"QEL_COMPLETIONS", QEL_SHARE_DIR}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, testing::EndsWith("end\n")) << "the completion did not end: " << r.out;
  Offered out;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("match ")) continue;
    const std::size_t tab = l.find('\t');
    const std::string shown = l.substr(tab + 1);
    // _describe shows "WORD  -- DESCRIPTION".
    const std::size_t dashes = shown.find(" -- ");
    out[l.substr(6, tab - 6)] = dashes == std::string::npos ? "" : shown.substr(dashes + 4);
  }
  return out;
}

// fish's own `complete -C`, with qel.fish sourced: a word a line, a tab
// before its description.
Offered fish_offers(const std::string& line) {
  ProcessResult r = test::run_process(
      {"/usr/bin/fish", "--no-config", "-c", "source $QEL_SCRIPT; and complete -C $QEL_LINE"},
      {{"QEL_SCRIPT", std::string(QEL_SHARE_DIR) + "/qel.fish"}, {"QEL_LINE", line}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Offered out;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    const std::size_t tab = l.find('\t');
    out[l.substr(0, tab)] = tab == std::string::npos ? "" : l.substr(tab + 1);
  }
  return out;
}

std::set<std::string> words_of(const Offered& offered) {
  std::set<std::string> words;
  for (const auto& [offer, d] : offered) {
    std::string w = offer;
    // A directory is offered with its '/' by some shells and not others, and
    // the value of "--option=" with the option before it by fish alone.
    if (w.ends_with('/')) w.pop_back();
    if (w.starts_with("--") && w.find('=') != std::string::npos) w.erase(0, w.find('=') + 1);
    words.insert(w);
  }
  return words;
}

enum class Shell { Bash, Zsh, Fish };
const char* name_of(Shell s) {
  return s == Shell::Bash ? "bash" : s == Shell::Zsh ? "zsh" : "fish";
}
constexpr Shell SHELLS[] = {Shell::Bash, Shell::Zsh, Shell::Fish};

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_symlink(QEL_CLI, bin() / "qel");
    fs::create_directories(work() / "sub");
    test::write_all(work() / "body.txt", "hello");
    fs::create_directories(tmp.path() / "zsh");
    test::set_env_var("QEL_HOME", home().string());
    test::set_env_var("PATH", bin().string() + ":/usr/bin:/bin");
    test::unset_env_var("QEL_OWL");
    fs::current_path(work());
  }
  void TearDown() override { fs::current_path(tmp.path()); }

  fs::path bin() const { return tmp.path() / "bin"; }
  fs::path work() const { return tmp.path() / "work"; }
  fs::path home() const { return tmp.path() / "home"; }

  // A message spooled for `owl` by the real command, which makes its perch.
  void spool_for(const std::string& owl) {
    ProcessResult r = test::run_process({QEL_CLI, "send", owl, "hi"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  Offered offers(Shell shell, const std::string& line) {
    switch (shell) {
      case Shell::Bash: return bash_offers(line);
      case Shell::Zsh: return zsh_offers(line, tmp.path() / "zsh");
      case Shell::Fish: return fish_offers(line);
    }
    return {};
  }

  Sandbox tmp;
};

// The commands `qel --help` lists, as the user sees them.
std::set<std::string> listed_commands() {
  ProcessResult r = test::run_process({QEL_CLI, "--help"});
  std::set<std::string> names;
  std::istringstream in(r.out.substr(r.out.find("\nSubcommands:\n") + 14));
  for (std::string line; std::getline(in, line) && !line.empty();)
    if (!line.starts_with("   ")) names.insert(line.substr(2, line.find(' ', 2) - 2));
  return names;
}

// The long options that `qel COMMAND... --help` lists.
std::set<std::string> listed_options(std::vector<std::string> command) {
  command.insert(command.begin(), QEL_CLI);
  command.push_back("--help");
  ProcessResult r = test::run_process(command);
  std::set<std::string> names;
  std::istringstream in(r.out.substr(r.out.find("\nOptions:\n") + 10));
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if (!line.starts_with("  -")) continue;
    std::istringstream listed(line.substr(2, line.find(' ', 2) - 2));
    for (std::string n; std::getline(listed, n, ',');)
      if (n.starts_with("--")) names.insert(n);
  }
  return names;
}

struct Case {
  const char* line;
  std::set<std::string> want;  // each of these is offered
  bool exactly;                // and nothing else
};

TEST_F(Completion, EachShellOffersTheCommandsOptionsAndValuesOfTheCommandLine) {
  spool_for("alice");
  spool_for("bob-w2");  // nested under bob, which has no perch of its own
  spool_for("night owl");
  spool_for("it's");
  const std::set<std::string> commands = listed_commands();
  ASSERT_TRUE(commands.contains("send") && commands.contains("sync"))
      << "the help is read as it should be";
  ASSERT_TRUE(listed_options({"send"}).contains("--ttl")) << "the help is read as it should be";
  const std::set<std::string> owls = {"alice", "bob-w2", "it's", "night owl"};
  const std::set<std::string> sync = {"status", "decline", "remind-later", "enable", "reset"};
  const std::vector<Case> cases = {
      {"qel help ", commands, true},
      {"qel help sync ", sync, true},
      {"qel help se", {"send", "setup"}, true},
      {"qel --", {"--help", "--version"}, true},
      {"qel send --", listed_options({"send"}), true},
      {"qel recv --", listed_options({"recv"}), true},
      {"qel sync status --", listed_options({"sync", "status"}), true},
      // Values that are not paths: no file names.
      {"qel send --ttl ", {}, true},
      {"qel send --from ", {}, true},
      {"qel purge alice --older-than ", {}, true},
      {"qel sync remind-later --for ", {}, true},
      {"qel sync enable --remote ", {}, true},
      {"qel spool alice --limit ", {}, true},
      {"qel send alice ", {}, true},  // the body
      // Paths: files, or directories alone.
      {"qel send --body-file ", {"body.txt", "sub"}, true},
      {"qel setup --project ", {"sub"}, true},
      {"qel setup ", {"claude-code", "codex"}, true},
      // An option's value after its '='.
      {"qel send --body-file=", {"body.txt", "sub"}, true},
      {"qel send --ttl=", {}, true},
      {"qel hook --owl=a", {"alice"}, true},
      // Owl ids, from the owlery.
      {"qel send ", owls, true},
      {"qel send --ttl 5m ", owls, true},
      {"qel recv --json n", {"night owl"}, true},
      {"qel recv i", {"it's"}, true},
      {"qel spool b", {"bob-w2"}, true},
      {"qel purge --older-than 1d ", owls, true},
      {"qel hook --owl ", owls, true},
      {"qel mcp --owl a", {"alice"}, true},
      {"qel setup --owl ", owls, true},
      // Nested commands: bash offers the options beside them too.
      {"qel sync ", sync, false},
      {"qel sync re", {"remind-later", "reset"}, true},
      // Short flags where other tools have them.
      {"qel recv -", {"-f", "-n", "--follow", "--limit"}, false},
      {"qel spool -", {"-n", "--limit"}, false},
      {"qel spool -n ", {}, true},
      {"qel recv -f ", owls, true},
  };
  for (Shell shell : SHELLS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(shell)) + ": \"" + c.line + "\"");
      const std::set<std::string> got = words_of(offers(shell, c.line));
      if (c.exactly) {
        EXPECT_EQ(got, c.want);
      } else {
        for (const std::string& w : c.want) EXPECT_TRUE(got.contains(w)) << w;
      }
    }
  }
}

TEST_F(Completion, EveryCommandOffersTheLongOptionsItsHelpLists) {
  const std::set<std::string> commands = listed_commands();
  ASSERT_GE(commands.size(), 10u);
  for (Shell shell : SHELLS) {
    for (const std::string& command : commands) {
      SCOPED_TRACE(std::string(name_of(shell)) + ": " + command);
      EXPECT_EQ(words_of(offers(shell, "qel " + command + " --")), listed_options({command}));
    }
  }
}

TEST_F(Completion, DescriptionsComeOutAsWritten) {
  struct Described {
    const char* line;
    const char* word;
    const char* text;
  };
  const Described cases[] = {
      {"qel ", "send",
       "Deliver a message to OWL: over TCP when it is listening, else into its spool."},
      {"qel ", "spool", "List the messages in OWL's spool, newest last, whatever their state."},
      {"qel ", "mcp",
       "Serve the Model Context Protocol on standard input and output as OWL: the tools send_message, "
       "fetch_messages, wait_for_messages, peek_messages and list_owls, and the resource qel://inbox."},
      {"qel ", "hook",
       "Answer an agent host's hook (Claude Code, Codex CLI): show the owl's pending messages to the agent."},
      {"qel help ", "status",
       "Show the home at a glance: every owl, what waits for it, who listens."},
      {"qel sync ", "decline", "Decline sync: state declined; the offer is not made again."},
      {"qel --", "--version", "print the version of qel and of SQLite"},
      {"qel send --", "--from", "the sender's id (default: none)"},
      {"qel send --", "--json",
       "print where the message went as one JSON object: {\"route\":\"live\",\"id\":null,"
       "\"address\":...} or {\"route\":\"spool\",\"id\":...,\"address\":null}"},
      {"qel send --", "--verbose",
       "say on standard error where the message went: \"delivered to OWL at ADDRESS\" or \"spooled for OWL as "
       "message ID\""},
      {"qel setup --", "--owl",
       "the owl the sessions are (default: named after the project directory; with --user, after each "
       "session's directory)"},
  };
  for (Shell shell : {Shell::Zsh, Shell::Fish}) {
    for (const Described& c : cases) {
      SCOPED_TRACE(std::string(name_of(shell)) + ": \"" + c.line + "\" " + c.word);
      const Offered got = offers(shell, c.line);
      ASSERT_TRUE(got.contains(c.word));
      EXPECT_EQ(got.at(c.word), c.text);
    }
  }
}

TEST_F(Completion, OwlIdsComeFromTheOwleryAndCompletingCreatesNothing) {
  // No home yet: nothing to offer, and nothing made.
  for (Shell shell : SHELLS) {
    SCOPED_TRACE(name_of(shell));
    EXPECT_EQ(words_of(offers(shell, "qel send ")), std::set<std::string>{});
  }
  ProcessResult none = test::run_process({QEL_CLI, "__owls"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(home()));

  spool_for("alice");
  spool_for("carol-ostrel");  // nested under carol
  spool_for("carol");
  const fs::path owlery = home() / "owlery";
  // What is not the perch of the id it names is left out: a file, a
  // directory whose id nests elsewhere, one that only holds others' nested
  // perches, a name no line can hold, a nested entry of a plain id.
  test::write_all(owlery / "notes.txt", "");
  fs::create_directories(owlery / "dave-w3");
  test::write_all(owlery / "dave-w3" / "spool.db", "");
  fs::create_directories(owlery / "erin" / "nested" / "erin-w1");
  test::write_all(owlery / "erin" / "nested" / "erin-w1" / "spool.db", "");
  fs::create_directories(owlery / "two\nlines");
  test::write_all(owlery / "two\nlines" / "spool.db", "");
  fs::create_directories(owlery / "alice" / "nested" / "frank");
  test::write_all(owlery / "alice" / "nested" / "frank" / "spool.db", "");
  const std::vector<std::string> before = test::entries(owlery);

  ProcessResult listed = test::run_process({QEL_CLI, "__owls"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "alice\ncarol\ncarol-ostrel\nerin-w1\n");
  EXPECT_EQ(listed.err, "");
  for (Shell shell : SHELLS) {
    SCOPED_TRACE(name_of(shell));
    EXPECT_EQ(words_of(offers(shell, "qel perch ")),
              (std::set<std::string>{"alice", "carol", "carol-ostrel", "erin-w1"}));
  }
  EXPECT_EQ(test::entries(owlery), before);
}

// The hidden commands are the build's and the completions' own: no shell
// offers them (fish, finding no word that starts so, offers near ones).
TEST_F(Completion, HiddenCommandsAreNotOffered) {
  for (Shell shell : SHELLS) {
    for (const char* line : {"qel __", "qel help __", "qel "}) {
      SCOPED_TRACE(std::string(name_of(shell)) + ": \"" + line + "\"");
      for (const std::string& w : words_of(offers(shell, line)))
        EXPECT_FALSE(w.starts_with("__")) << w;
    }
  }
}

TEST(Manual, MandocFindsNothingToSayAndEverySectionIsThere) {
  const std::string page = std::string(QEL_SHARE_DIR) + "/qel.1";
  ProcessResult lint = test::run_process({"/usr/bin/mandoc", "-T", "lint", "-W", "all", page});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");
  const std::string roff = test::read_all(page);
  EXPECT_TRUE(std::regex_search(roff, std::regex("^\\.TH QEL 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"qel ")))
      << roff.substr(0, roff.find('\n'));
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OWL IDS", "DURATIONS",
                              "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_THAT(roff, testing::HasSubstr("\n.SH " + std::string(section) + "\n")) << section;
  }
  // Nested commands have their own entry.
  EXPECT_THAT(roff, testing::HasSubstr("\n.SS \"qel sync remind\\-later [OPTIONS]\"\n"));
  EXPECT_THAT(roff, testing::HasSubstr("\n.TP\n\\fIowlery/OWL/spool.db\\fR\n"));
  EXPECT_THAT(roff, testing::HasSubstr("\n.TP\n\\fBQEL_OWL\\fR\n"));
  // Each name of an option, the short one first.
  EXPECT_THAT(roff, testing::HasSubstr("\n.TP\n\\fB\\-f\\fR, \\fB\\-\\-follow\\fR\n"));
  EXPECT_THAT(roff, testing::HasSubstr("\n.TP\n\\fB\\-n\\fR, \\fB\\-\\-limit\\fR \\fIN\\fR\n"));
  EXPECT_THAT(roff, testing::HasSubstr("\n.TP\n\\fB\\-\\-no\\-create\\fR\n"));
}

// A build that names its time through SOURCE_DATE_EPOCH gets the same
// manual whenever it runs.
TEST(Manual, TheDateIsTheBuildsWhenItNamesOne) {
  Sandbox tmp;
  for (const auto& [epoch, date] :
       {std::pair{"1700000000", "2023-11-14"}, std::pair{"0", "1970-01-01"}}) {
    SCOPED_TRACE(epoch);
    ProcessResult r = test::run_process({QEL_CLI, "__generate", tmp.path().string()},
                                        {{"SOURCE_DATE_EPOCH", epoch}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string roff = test::read_all(tmp.path() / "qel.1");
    EXPECT_EQ(roff.substr(0, roff.find('\n')), std::string(".TH QEL 1 ") + date + " \"qel " +
                                                   std::string(version()) + "\" \"User Commands\"");
  }
}

}  // namespace
}  // namespace qel
