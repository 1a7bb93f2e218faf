/*
 * Turns the CLI11 command tree of qel into completion scripts for bash, zsh and fish and into a
 * man page, and lists the owl ids found on disk. The three completions share one path: tree()
 * flattens the commands into nodes, and each writer spells the nodes as a lookup function in its
 * shell's quoting, then appends a fixed script that walks the typed words from node to node. The
 * man page walks the CLI11 tree itself and adds the hand-written sections below and those its
 * caller passes in. Each writer returns its text as a string and keeps no state between calls.
 */
#include "generate.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "qel/perch_path.h"
#include "qel/utf8.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// The commands a user sees: hidden ones (no group) are left out.
std::vector<const CLI::App*> commands(const CLI::App& app) {
  std::vector<const CLI::App*> shown;
  // The overload with a filter goes through all subcommands defined on the app, in the order of
  // their definition. The one without a filter would give just those parsed from the current
  // command line.
  for (const CLI::App* sub :
       app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }))
    shown.push_back(sub);
  return shown;
}

// The options given by name. One that can be given by position is left out here and handled as an
// argument by the callers, so that it is not listed twice.
std::vector<const CLI::Option*> options(const CLI::App& command) {
  std::vector<const CLI::Option*> named;
  for (const CLI::Option* option : command.get_options())
    if (!option->get_positional()) named.push_back(option);
  return named;
}

// A flag expects a minimum of 0 values. An option whose value may be left out counts as a flag
// too, so the completions do not treat the word after it as its value.
bool takes_value(const CLI::Option& option) { return option.get_expected_min() > 0; }

// "-v --verbose": every name of the option.
std::vector<std::string> names_of(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& s : option.get_snames()) names.push_back("-" + s);
  for (const std::string& l : option.get_lnames()) names.push_back("--" + l);
  return names;
}

// The first paragraph of a description, on one line.
std::string summary(std::string_view text) {
  // Without a blank line find gives npos, and substr then takes the whole text.
  std::string line(text.substr(0, text.find("\n\n")));
  for (char& c : line)
    if (c == '\n') c = ' ';
  return line;
}

// The first sentence of the first paragraph: what a completion menu shows
// beside a word, cut but otherwise as written.
std::string first_sentence(std::string_view text) {
  std::string line = summary(text);
  // The blank after the full stop is part of the search, so a dot inside a word such as
  // settings.json does not end the sentence. end + 1 keeps the full stop; a text of one sentence
  // has no ". " and is returned whole.
  const std::size_t end = line.find(". ");
  return end == std::string::npos ? line : line.substr(0, end + 1);
}

// The shells split the result at its blanks again, so a word must hold none: {"send", "recv"}
// gives "send recv", and no words give "".
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// What may follow an option or stand as an argument, as the shells offer
// it: "file", "dir", "owl", "choice:A,B" (one of a list), or "free:TYPE",
// text no shell can guess (and so no file names); "" for a flag.
std::string value_of(const CLI::Option& option) {
  if (!takes_value(option)) return {};
  // The owl test comes before the look at the type: an option --owl of type TEXT has to give
  // "owl", not "free:TEXT", or the shells would offer no ids for it.
  const std::vector<std::string> longs = option.get_lnames();
  if (std::find(longs.begin(), longs.end(), "owl") != longs.end() ||
      (option.get_positional() && option.get_name() == "OWL"))
    return "owl";
  // CLI11 writes a set of allowed values after the type: "TEXT:{a,b}".
  const std::string type = option.get_type_name();
  // The part before the colon, or the whole type when there is none: "TEXT:{a,b}" gives "TEXT".
  // PATH and DIR are therefore recognised with a suffix as well.
  const std::string base = type.substr(0, type.find(':'));
  if (base == "PATH") return "file";
  if (base == "DIR") return "dir";
  // For "TEXT:{a,b}", 10 characters long, set is 4: the list starts at 6 and is 10 - 4 - 3 = 3
  // characters long, which gives "choice:a,b".
  const std::size_t set = type.find(":{");
  if (set != std::string::npos && type.back() == '}')
    return "choice:" + type.substr(set + 2, type.size() - set - 3);
  // An argument is called by its own name and an option by its type, since zsh shows this text as
  // a hint. It must hold no blank: the lists made from it are parted by blanks.
  return "free:" + (option.get_positional() ? option.get_name() : base);
}

// A command or option name with the sentence shown beside it.
struct Word {
  std::string name;
  std::string text;
};

// A command of the tree as the completions see it; `node` names it by the
// path of command names from qel, "" for qel itself, "/sync/status".
struct Node {
  std::string node;
  std::vector<Word> commands;
  std::vector<Word> options;                                // every name of each option
  // Holds just the options that take a value, one entry for each of their names, so that -f and
  // --file are both found while the typed words are walked.
  std::vector<std::pair<std::string, std::string>> valued;  // option name, its value
  std::vector<std::string> arguments;                       // the values, in order
};

// Appends the node of `app` and then, depth first, those of its visible subcommands. A hidden
// command is not entered, so whatever lies below it is missing from the completions as well.
void collect(const CLI::App& app, const std::string& node, std::vector<Node>& out) {
  Node n{node, {}, {}, {}, {}};
  for (const CLI::App* c : commands(app))
    n.commands.push_back({c->get_name(), first_sentence(c->get_description())});
  for (const CLI::Option* o : options(app))
    for (const std::string& name : names_of(*o)) {
      n.options.push_back({name, first_sentence(o->get_description())});
      if (takes_value(*o)) n.valued.emplace_back(name, value_of(*o));
    }
  // Kept in the order of definition, because the scripts find the kind of an argument by counting
  // the arguments typed before it.
  for (const CLI::Option* o : app.get_options())
    if (o->get_positional()) n.arguments.push_back(value_of(*o));
  out.push_back(std::move(n));
  // `n` has been moved from by now, so the subcommands are taken from `app` again. Each path is
  // built on its parent's: "" leads to "/sync", and that to "/sync/status".
  for (const CLI::App* c : commands(app)) collect(*c, node + "/" + c->get_name(), out);
}

std::vector<Node> tree(const CLI::App& app) {
  std::vector<Node> nodes;
  collect(app, "", nodes);
  return nodes;
}

std::vector<std::string> names(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& w : words) out.push_back(w.name);
  return out;
}

// " --ttl=free:DURATION --body-file=file ": looked up by a shell pattern.
std::string valued_list(const Node& n) {
  // The blank in front lets the scripts look for " --ttl=" with its blank, so that a longer name
  // ending in the same letters does not match. It is needed for the first entry too, hence the
  // start with " ".
  std::string out = " ";
  for (const auto& [name, value] : n.valued) out += name + "=" + value + " ";
  return out;
}

// Text in POSIX single quotes, which bash and zsh read alike.
std::string single_quoted(std::string_view text) {
  // No escape works inside these quotes, so a quote in the text closes them, adds an escaped quote
  // and opens them again: it's becomes 'it'\''s'. An empty text gives '', which still stands as a
  // word of its own; the root node relies on that.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Text in fish's single quotes, inside which a backslash escapes a quote or
// a backslash.
std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A word and its description as zsh's _describe reads them: the first
// unescaped colon ends the word.
std::string zsh_described(const Word& w) {
  std::string name;
  // Only the name needs its colons escaped; those in the description come after the first
  // unescaped one and are plain text. The name a:b with the text c gives 'a\:b:c'.
  for (char c : w.name) name += c == ':' ? std::string("\\:") : std::string(1, c);
  return single_quoted(name + ":" + w.text);
}

// roff text: backslashes escaped, hyphens as such, no line taken for a
// request.
std::string roff(std::string_view text) {
  // The escapes are made in two passes. The first replaces backslashes and hyphens; were the \& of
  // the second added before it, its backslash would be escaped as well and printed.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  std::string escaped;
  bool line_start = true;
  for (char c : out) {
    // \& prints nothing but takes the first place on the line, where a dot or a quote would start
    // a request: ".-x" comes out as "\&.\-x".
    if (line_start && (c == '.' || c == '\'')) escaped += "\\&";
    escaped += c;
    line_start = c == '\n';
  }
  return escaped;
}

// roff text filled into source lines of at most 80 bytes, as man pages
// keep them; the formatter joins them again. Ends with a line feed.
std::string roff_filled(std::string_view text) {
  // Counts the bytes of the source after escaping, not the characters a reader sees: --ttl takes 7
  // of them as \-\-ttl.
  constexpr std::size_t LINE_BYTES = 80;
  std::string out;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    // A line feed parts words just as a blank does, so paragraphs would run together here. Callers
    // that want to keep them split the text first and write .PP between the parts.
    const std::size_t blank = text.find_first_of(" \n", at);
    const std::string_view word =
        text.substr(at, blank == std::string_view::npos ? text.npos : blank - at);
    at = blank == std::string_view::npos ? text.size() : blank + 1;
    // Two blanks in a row, or one at the start, give an empty word. It must be skipped before
    // front() is called on it below.
    if (word.empty()) continue;
    std::string escaped = roff(word);
    // The 1 is the blank between the words: a line of 74 bytes takes a word of 5 (74 + 1 + 5 = 80)
    // but not one of 6. A word longer than 80 bytes is never split and gets a line to itself.
    if (!line.empty() && line.size() + 1 + escaped.size() > LINE_BYTES) {
      out += line + "\n";
      line.clear();
    }
    // A line that starts with a dot or a quote would be read as a request.
    if (line.empty() && (escaped.front() == '.' || escaped.front() == '\''))
      escaped.insert(0, "\\&");
    line += (line.empty() ? "" : " ") + escaped;
  }
  return out + line + "\n";
}

// One element is one paragraph. The literals inside it are joined by the compiler, so a comma lost
// between two elements would merge their paragraphs without an error. The text is written by hand:
// a change to the rules for ids or to where perches lie has to be made here too.
constexpr std::string_view OWL_IDS[] = {
    "An owl id names the owl's perch, the directory that holds its spool, and its row in the "
    "registry. It is UTF-8 text compared byte for byte: case counts, and nothing is folded or "
    "trimmed.",
    "Most perches lie in the owlery itself. Two endings mark an owl that belongs to another and "
    "nest its perch under that owl's, in its directory nested: an id ending in -w and "
    "digits (my-owl-w2, a second worker of my-owl) nests under the id before its last -w, and an "
    "id ending in -ostrel (my-owl-ostrel) nests under the id without that ending. Nesting is one "
    "level deep, and keeps the workers and companions of one agent beside it; a parent with no "
    "perch of its own gets a directory all the same, which qel status lists as an owl. The "
    "endings -torve and -kessa are told apart but lie in the owlery like any other.",
    "Refused, with status 2 and nothing created: an empty id, . and .., an id holding a slash, a "
    "backslash, a colon or a NUL byte, one that is not UTF-8, the registry's own names .registry, "
    ".registry-wal, .registry-shm and .registry-journal, an id longer than 255 bytes (the longest "
    "file name), and a nested id whose parent would be one of these. The error names the rule "
    "the id breaks. A send to an id with no perch yet makes one and says so on standard error; "
    "send --no-create refuses it instead.",
};

constexpr std::string_view DURATIONS[] = {
    "A duration is a whole number of seconds (90) or a whole number with a unit: s for seconds "
    "(30s), m for minutes (5m), h for hours (2h), d for days (7d): digits and at most one unit, "
    "so no sign, blank, fraction or 1h30m; at most 2^31 seconds. send --ttl, purge --older-than "
    "and sync remind-later --for take one.",
};

constexpr std::string_view FILES_INTRO =
    "Everything lies in the qel home (see ENVIRONMENT; qel home prints it), readable by its user "
    "alone.";

// Paths are relative to the qel home. The man page prints them in this order, with the path in
// italics and the text indented below it.
constexpr HelpEntry FILES[] = {
    {"settings.json",
     "settings, among them the member sync: where the user stands on context sync"},
    {"owlery/", "the perches, one directory per owl"},
    {"owlery/.registry",
     "the SQLite database of receivers: each listening owl's address and process id"},
    {"owlery/OWL/spool.db",
     "the owl's spool: an SQLite database of its messages, pending, delivered, deferred or expired, "
     "with its -wal and -shm beside it"},
    {"owlery/OWL/.has-messages", "an empty file: the spool has received a message"},
    {"owlery/OWL/.reader-lock", "held by the one process that reads the owl (recv, hook, mcp)"},
    {"owlery/PARENT/nested/OWL", "the perch of a nested owl (see OWL IDS)"},
};

}  // namespace

// Lists the ids of the perches under `owlery`, sorted: those directly in it and those one level
// down in a nested directory. An owlery that is missing or cannot be read gives an empty list, not
// an exception.
std::vector<std::string> owl_ids(const std::filesystem::path& owlery) {
  std::vector<std::string> ids;
  // An id a line: one the shells could not read back as one word is left out.
  auto add_if_perch = [&](const fs::path& dir, std::optional<std::string_view> parent) {
    // u8string() gives the name as UTF-8 on each platform; its char8_t elements are copied one by
    // one into a plain string. On POSIX the bytes come through unchecked, which is why
    // is_valid_utf8 is asked below.
    const std::u8string bytes = dir.filename().u8string();
    const std::string id(bytes.begin(), bytes.end());
    std::error_code ec;
    if (!is_valid_perch_name(id) || !is_valid_utf8(id) || displayable(id) != id ||
        !fs::is_directory(dir, ec))
      return;
    // A directory that holds only the nested perches of others is no perch.
    bool holds_own = false;
    // Stops at the first entry not called nested. An empty directory, or one that cannot be read,
    // leaves holds_own false and is not listed.
    for (fs::directory_iterator entry(dir, ec), end; !ec && entry != end && !holds_own;
         entry.increment(ec))
      holds_own = entry->path().filename() != "nested";
    if (!holds_own) return;
    // The id must lead back to this very directory, or a command given the id would open another
    // perch than the one listed. The comparison is of the paths as written, which works because
    // both start from the same `owlery`.
    const std::optional<fs::path> named = perch_dir_in(owlery, id, parent);
    if (named && *named == dir) ids.push_back(id);
  };
  std::error_code ec;
  // Every iterator here reports through an error_code, as a perch may be removed while the list is
  // being made. An error ends the loop and keeps the ids found so far.
  for (fs::directory_iterator it(owlery, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    add_if_perch(dir, std::nullopt);
    // A nested perch lies under its parent's directory, which need not be a
    // perch itself.
    std::error_code nested_ec;
    // This is tried for plain files as well, and for perches with nothing nested: opening the
    // directory then fails and the inner loop does not run. The error goes to nested_ec, since in
    // `ec` it would end the outer loop too.
    const fs::path nested = dir / "nested";
    const std::u8string parent = dir.filename().u8string();
    const std::string parent_id(parent.begin(), parent.end());
    for (fs::directory_iterator child(nested, nested_ec), stop; !nested_ec && child != stop;
         child.increment(nested_ec))
      add_if_perch(child->path(), parent_id);
  }
  // Directories are read in no particular order; sorting by bytes makes the output the same from
  // run to run.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each node becomes one case branch that sets four strings: subs, opts, valued and args. A branch
// sets all four, empty ones included, so nothing of the node visited before is left over. The path
// is quoted as a pattern, so it matches literally, and the root is ''.
std::string bash_completion(const CLI::App& app) {
  std::string nodes;
  for (const Node& n : tree(app))
    nodes += "    " + single_quoted(n.node) + ") subs=" + single_quoted(join(names(n.commands))) +
             " opts=" + single_quoted(join(names(n.options))) +
             " valued=" + single_quoted(valued_list(n)) +
             " args=" + single_quoted(join(n.arguments)) + " ;;\n";
  // _qel_node assigns to the locals of _qel, its caller, as bash scopes names dynamically. In "qel
  // send my-owl --ttl " the walk enters /send, counts my-owl as an argument (n=1) and remembers
  // --ttl as the option waiting for its value. The kind is then cut out of valued: all up to "
  // --ttl=" is dropped, then all from the next blank. A kind of free:DURATION matches no branch of
  // _qel_values, so nothing is offered. Arguments are indexed from 0, so n is the index of the
  // next one.
  return "# bash completion for qel, written by qel from its own command line.\n"
         "\n"
         "# The subcommands of command $1 (\"\" for qel, /sync/status), its options,\n"
         "# the kind of value each option takes and the kinds of its arguments.\n"
         "_qel_node() {\n"
         "  case $1 in\n" +
         nodes +
         "  esac\n"
         "}\n"
         "\n"
         "# The values of kind $1 that start with $cur.\n"
         "_qel_values() {\n"
         "  local id\n"
         "  case $1 in\n"
         "    file) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;\n"
         "    dir) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n"
         "    owl)\n"
         "      while IFS= read -r id; do\n"
         "        if [[ $id == \"$cur\"* ]]; then COMPREPLY+=(\"$(printf '%q' \"$id\")\"); fi\n"
         "      done < <(command qel __owls 2>/dev/null) ;;\n"
         "    choice:*)\n"
         "      local choices=${1#choice:}\n"
         "      mapfile -t COMPREPLY < <(compgen -W \"${choices//,/ }\" -- \"$cur\") ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "_qel() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} node= help= option= n=0 i w kind\n"
         "  local subs opts valued args\n"
         "  COMPREPLY=()\n"
         "  _qel_node ''\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=${COMP_WORDS[i]}\n"
         "    # bash splits --option=value at the '=' into three words.\n"
         "    if [[ -n $option ]]; then [[ $w == = ]] || option=; continue; fi\n"
         "    case $w in\n"
         "      -*) [[ $valued == *\" $w=\"* ]] && option=$w ;;\n"
         "      *)\n"
         "        if [[ \" $subs \" == *\" $w \"* ]]; then\n"
         "          node=$node/$w n=0\n"
         "          _qel_node \"$node\"\n"
         "          # qel help COMMAND...: the words after help name a command.\n"
         "          if [[ $node == /help && -z $help ]]; then help=1 node=; _qel_node ''; fi\n"
         "        else\n"
         "          ((n++))\n"
         "        fi ;;\n"
         "    esac\n"
         "  done\n"
         "  if [[ -n $option ]]; then\n"
         "    kind=${valued#* $option=}\n"
         "    _qel_values \"${kind%% *}\"\n"
         "    return\n"
         "  fi\n"
         "  if [[ -n $help ]]; then\n"
         "    [[ $cur == -* ]] && _qel_node /help\n"
         "    [[ $cur == -* ]] && subs= || opts=\n"
         "    mapfile -t COMPREPLY < <(compgen -W \"$subs $opts\" -- \"$cur\")\n"
         "    return\n"
         "  fi\n"
         "  args=($args)\n"
         "  kind=${args[n]}\n"
         "  if [[ $cur != -* && -z $subs && -n $kind ]]; then\n"
         "    _qel_values \"$kind\"\n"
         "    return\n"
         "  fi\n"
         "  [[ $cur == -* ]] && subs=\n"
         "  mapfile -t COMPREPLY < <(compgen -W \"$subs $opts\" -- \"$cur\")\n"
         "}\n"
         "complete -F _qel qel\n";
}

// Differs from bash in that subs, opts and args are arrays, whose subs and opts entries carry
// their descriptions for _describe. Only valued remains a single string, searched by the same
// pattern.
std::string zsh_completion(const CLI::App& app) {
  std::string nodes;
  for (const Node& n : tree(app)) {
    nodes += "    " + single_quoted(n.node) + ")\n      subs=(";
    for (const Word& w : n.commands) nodes += "\n        " + zsh_described(w);
    nodes += "\n      )\n      opts=(";
    for (const Word& w : n.options) nodes += "\n        " + zsh_described(w);
    nodes += "\n      )\n      valued=" + single_quoted(valued_list(n)) + "\n      args=(";
    for (const std::string& v : n.arguments) nodes += " " + single_quoted(v);
    nodes += " )\n      ;;\n";
  }
  // A subcommand is looked up as its name and a colon, with pattern characters in the typed word
  // escaped, because the entries of subs read name:description. zsh keeps --option=value as one
  // word, so the walk passes over a finished one, and for the word being typed compset moves the
  // part up to the '=' out of the way. Arrays count from 1, hence args[n+1]. After the last
  // argument the kind is empty, and a command without subcommands offers its options.
  return "#compdef qel\n"
         "# zsh completion for qel, written by qel from its own command line.\n"
         "\n"
         "# The subcommands of command $1 (\"\" for qel, /sync/status) and its options,\n"
         "# each with its description; the kind of value each option takes and the\n"
         "# kinds of its arguments.\n"
         "_qel_node() {\n"
         "  case $1 in\n" +
         nodes +
         "  esac\n"
         "}\n"
         "\n"
         "# The values of kind $1.\n"
         "_qel_values() {\n"
         "  local -a expl values\n"
         "  case $1 in\n"
         "    file) _files ;;\n"
         "    dir) _files -/ ;;\n"
         "    owl)\n"
         "      values=(${(f)\"$(command qel __owls 2>/dev/null)\"})\n"
         "      _wanted owls expl 'owl id' compadd -a values ;;\n"
         "    choice:*)\n"
         "      values=(${(s:,:)${1#choice:}})\n"
         "      _wanted values expl value compadd -a values ;;\n"
         "    free:*) _message -e values ${1#free:} ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "_qel() {\n"
         "  local node= help= option= n=0 i w kind valued\n"
         "  local -a subs opts args\n"
         "  _qel_node ''\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n"
         "    w=$words[i]\n"
         "    if [[ -n $option ]]; then option=; continue; fi\n"
         "    case $w in\n"
         "      -*=*) ;;\n"
         "      -*) [[ $valued == *\" $w=\"* ]] && option=$w ;;\n"
         "      *)\n"
         "        if (( ${subs[(I)${(b)w}:*]} )); then\n"
         "          node=$node/$w n=0\n"
         "          _qel_node $node\n"
         "          # qel help COMMAND...: the words after help name a command.\n"
         "          if [[ $node == /help && -z $help ]]; then help=1 node=; _qel_node ''; fi\n"
         "        else\n"
         "          (( n++ ))\n"
         "        fi ;;\n"
         "    esac\n"
         "  done\n"
         "  # --option=VALUE: the value after the '='.\n"
         "  if [[ -z $option && $PREFIX == --*=* && $valued == *\" ${PREFIX%%=*}=\"* ]]; then\n"
         "    option=${PREFIX%%=*}\n"
         "    compset -P '*='\n"
         "  fi\n"
         "  if [[ -n $option ]]; then\n"
         "    kind=${valued#* $option=}\n"
         "    _qel_values ${kind%% *}\n"
         "    return\n"
         "  fi\n"
         "  if [[ -n $help ]]; then\n"
         "    if [[ $PREFIX == -* ]]; then _qel_node /help; _describe -t options option opts\n"
         "    else _describe -t commands command subs; fi\n"
         "    return\n"
         "  fi\n"
         "  kind=$args[n+1]\n"
         "  if [[ $PREFIX == -* || ( $#subs -eq 0 && -z $kind ) ]]; then\n"
         "    _describe -t options option opts\n"
         "  elif (( $#subs )); then\n"
         "    _describe -t commands command subs\n"
         "  else\n"
         "    _qel_values $kind\n"
         "  fi\n"
         "}\n"
         "\n"
         "_qel \"$@\"\n";
}

// fish functions do not see the local variables of their caller, so the node function sets global
// ones, and the prefix __qel_ keeps them apart from the user's.
std::string fish_completion(const CLI::App& app) {
  std::string nodes;
  // Writes one set line. With no items it is written all the same, which empties the list the node
  // before has filled.
  auto list = [](std::string_view name, const std::vector<std::string>& items) {
    std::string out = "      set -g " + std::string(name);
    for (const std::string& i : items) out += " " + fish_quoted(i);
    return out + "\n";
  };
  for (const Node& n : tree(app)) {
    std::vector<std::string> sub_lines, opt_lines, valued_names, valued_kinds;
    // The tab is a real one at this point. The loop after the nodes turns it into '\t', which
    // closes the quotes, gives fish an unquoted escape and opens them again; the replacement holds
    // no tab itself, so that loop comes to an end.
    for (const Word& w : n.commands) sub_lines.push_back(w.name + "\t" + w.text);
    for (const Word& w : n.options) opt_lines.push_back(w.name + "\t" + w.text);
    // Two lists in step, in place of the single string the other shells search: the script takes
    // the index of a name in __qel_valued and reads the kind at the same index. Both must get an
    // entry in each round.
    for (const auto& [name, value] : n.valued) {
      valued_names.push_back(name);
      valued_kinds.push_back(value);
    }
    nodes += "    case " + fish_quoted(n.node) + "\n" + list("__qel_subs", names(n.commands)) +
             list("__qel_sub_lines", sub_lines) + list("__qel_opt_lines", opt_lines) +
             list("__qel_valued", valued_names) + list("__qel_valued_kinds", valued_kinds) +
             list("__qel_args", n.arguments);
  }
  // A tab parts a word from its description; fish's single quotes keep it.
  for (std::size_t at = 0; (at = nodes.find('\t', at)) != std::string::npos;)
    nodes.replace(at, 1, "'\\t'");
  // n starts at 1 here, as fish lists count from 1. The words before the cursor are cut into
  // tokens without the current one, and the first, qel itself, is removed. For --option=VALUE the
  // values are offered with "--option=" put back in front, because fish replaces the whole token.
  // Past the last argument the kind is empty, and a command without subcommands offers its
  // options.
  return "# fish completion for qel, written by qel from its own command line.\n"
         "\n"
         "# The subcommands of command $argv[1] (\"\" for qel, /sync/status) and its\n"
         "# options, each with its description; the options that take a value, the\n"
         "# kind of each value, and the kinds of its arguments.\n"
         "function __qel_node\n"
         "  switch $argv[1]\n" +
         nodes +
         "  end\n"
         "end\n"
         "\n"
         "# The values of kind $argv[1] for the word $argv[2].\n"
         "function __qel_values\n"
         "  switch $argv[1]\n"
         "    case file\n"
         "      __fish_complete_path $argv[2]\n"
         "    case dir\n"
         "      __fish_complete_directories $argv[2]\n"
         "    case owl\n"
         "      command qel __owls 2>/dev/null\n"
         "    case 'choice:*'\n"
         "      string split , -- (string replace -- choice: '' $argv[1])\n"
         "  end\n"
         "end\n"
         "\n"
         "function __qel_complete\n"
         "  set -l words (commandline -opc)\n"
         "  set -l cur (commandline -ct)\n"
         "  set -e words[1]\n"
         "  set -l node ''\n"
         "  set -l help\n"
         "  set -l option\n"
         "  set -l n 1\n"
         "  __qel_node ''\n"
         "  for w in $words\n"
         "    if test -n \"$option\"\n"
         "      set option\n"
         "      continue\n"
         "    end\n"
         "    switch $w\n"
         "      case '-*=*'\n"
         "      case '-*'\n"
         "        contains -- $w $__qel_valued; and set option $w\n"
         "      case '*'\n"
         "        if contains -- $w $__qel_subs\n"
         "          set node \"$node/$w\"\n"
         "          set n 1\n"
         "          __qel_node $node\n"
         "          # qel help COMMAND...: the words after help name a command.\n"
         "          if test \"$node\" = /help -a -z \"$help\"\n"
         "            set help 1\n"
         "            set node ''\n"
         "            __qel_node ''\n"
         "          end\n"
         "        else\n"
         "          set n (math $n + 1)\n"
         "        end\n"
         "    end\n"
         "  end\n"
         "  # --option=VALUE: the value after the '=', offered with the option before it.\n"
         "  if test -z \"$option\"; and string match -qr -- '^--[^=]+=' \"$cur\"\n"
         "    set -l parts (string split -m 1 = -- \"$cur\")\n"
         "    if contains -- $parts[1] $__qel_valued\n"
         "      set -l kind $__qel_valued_kinds[(contains -i -- $parts[1] $__qel_valued)]\n"
         "      __qel_values $kind \"$parts[2]\" | string replace -r -- '^' \"$parts[1]=\"\n"
         "      return\n"
         "    end\n"
         "  end\n"
         "  if test -n \"$option\"\n"
         "    __qel_values $__qel_valued_kinds[(contains -i -- $option $__qel_valued)] \"$cur\"\n"
         "    return\n"
         "  end\n"
         "  if test -n \"$help\"\n"
         "    if string match -q -- '-*' \"$cur\"\n"
         "      __qel_node /help\n"
         "      printf '%s\\n' $__qel_opt_lines\n"
         "    else\n"
         "      printf '%s\\n' $__qel_sub_lines\n"
         "    end\n"
         "    return\n"
         "  end\n"
         "  set -l kind $__qel_args[$n]\n"
         "  if string match -q -- '-*' \"$cur\"; or begin; test -z \"$__qel_subs\"; and test -z \"$kind\"; end\n"
         "    printf '%s\\n' $__qel_opt_lines\n"
         "  else if set -q __qel_subs[1]\n"
         "    printf '%s\\n' $__qel_sub_lines\n"
         "  else\n"
         "    __qel_values $kind \"$cur\"\n"
         "  end\n"
         "end\n"
         "\n"
         "complete -c qel -f -a '(__qel_complete)'\n";
}

// The date for the man page as YYYY-MM-DD, in UTC: that of SOURCE_DATE_EPOCH when it holds a
// usable number, otherwise today's.
std::string manual_date() {
  using namespace std::chrono;
  sys_seconds when = time_point_cast<seconds>(system_clock::now());
  // A build that is to be reproducible names its time (as Debian's does).
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    long long value = 0;
    const std::string_view text(epoch);
    // The number must fill the whole variable: "86400" gives 1970-01-02, while "86400x", an empty
    // value or one too large for long long is passed over and the current time stays. from_chars
    // accepts a minus sign, so the sign is checked separately.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value >= 0)
      when = sys_seconds(seconds(value));
  }
  const year_month_day day(floor<days>(when));
  // A year of four digits needs 10 characters and the closing NUL.
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return out;
}

// Builds the page from top to bottom in `out`, which the lambdas below append to by reference; the
// order of the calls is therefore the order of the sections. Texts pass through roff or
// roff_filled, while `sections.date` is put into the header as it is.
std::string man_page(const CLI::App& app, const ManualSections& sections) {
  std::string out = ".TH QEL 1 " + sections.date + " \"qel " + roff(sections.version) +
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
                    roff_filled(app.get_description()) + ".SH COMMANDS\n";
  // Nested commands follow their parent, named in full: "qel sync status".
  std::function<void(const CLI::App&, const std::string&)> describe = [&](const CLI::App& c,
                                                                          const std::string& name) {
    // Arguments that may be left out stand in brackets: a required OWL and an optional TEXT give "
    // OWL [TEXT]".
    std::string usage;
    for (const CLI::Option* o : c.get_options())
      if (o->get_positional())
        usage += " " + std::string(o->get_required() ? "" : "[") + o->get_name() +
                 (o->get_required() ? "" : "]");
    if (!commands(c).empty()) usage += " COMMAND";
    out += ".SS \"qel " + roff(name + " [OPTIONS]" + usage) + "\"\n";
    const std::string text = c.get_description();
    // A view into `text`, which must live as long as it. The loop writes the paragraphs that end
    // in a blank line and moves the view past each; the last one, or the only one, is written
    // after the loop.
    std::string_view description = text;
    for (std::size_t at; (at = description.find("\n\n")) != std::string_view::npos;) {
      out += roff_filled(description.substr(0, at)) + ".PP\n";
      description.remove_prefix(at + 2);
    }
    out += roff_filled(description);
    for (const CLI::Option* o : options(c)) {
      // The synopsis names --help once for all commands, so it is not repeated under each.
      if (o == c.get_help_ptr()) continue;
      // .TP takes the next source line as the term and what follows as its indented text. The
      // names and the type must therefore stay on one line, and the line feed comes just before
      // the description.
      out += ".TP\n";
      // "-f, --follow", each name in bold, as manuals list them.
      const std::vector<std::string> names = names_of(*o);
      for (std::size_t i = 0; i < names.size(); ++i)
        out += std::string(i == 0 ? "" : ", ") + "\\fB" + roff(names[i]) + "\\fR";
      // The full type is printed, allowed values included, unlike the kinds made for the shells.
      if (takes_value(*o)) out += " \\fI" + roff(o->get_type_name()) + "\\fR";
      out += "\n" + roff_filled(o->get_description());
    }
    // The recursion is why `describe` is a std::function: a lambda held in an auto variable could
    // not call itself by name.
    for (const CLI::App* sub : commands(c)) describe(*sub, name + " " + sub->get_name());
  };
  for (const CLI::App* c : commands(app)) describe(*c, c->get_name());
  // `code` sets the terms in bold, for what is typed as it stands, such as variables and examples;
  // exit statuses stay in plain type.
  auto entries = [&](std::string_view title, std::span<const HelpEntry> list, bool code) {
    out += ".SH " + std::string(title) + "\n";
    for (const HelpEntry& e : list)
      out += ".TP\n" + std::string(code ? "\\fB" : "") + roff(e.term) + (code ? "\\fR" : "") +
             "\n" + roff_filled(e.text);
  };
  auto paragraphs = [&](std::string_view title, std::span<const std::string_view> list) {
    out += ".SH " + std::string(title) + "\n";
    // .PP goes between paragraphs only, as the heading already starts the first one.
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ".PP\n" : "") + roff_filled(list[i]);
  };
  paragraphs("OWL IDS", OWL_IDS);
  paragraphs("DURATIONS", DURATIONS);
  entries("EXIT STATUS", sections.exit_status, false);
  entries("ENVIRONMENT", sections.environment, true);
  out += ".SH FILES\n" + roff_filled(FILES_INTRO);
  for (const HelpEntry& e : FILES)
    out += ".TP\n\\fI" + roff(e.term) + "\\fR\n" + roff_filled(e.text);
  entries("EXAMPLES", sections.examples, true);
  out += ".SH SEE ALSO\nEach command explains itself with \\fBqel help\\fR \\fICOMMAND\\fR.\n";
  return out;
}

}  // namespace qel
