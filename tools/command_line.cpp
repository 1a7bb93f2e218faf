#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "qel/error.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/utf8.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// The library's system errors end in "(os error N, kind Name)", a kind for
// searching logs that tells a user nothing: the command shows the number.
std::string without_kind_names(std::string text) {
  for (std::size_t at = 0; (at = text.find(", kind ", at)) != std::string::npos;) {
    std::size_t end = at + 7;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    if (end < text.size() && text[end] == ')' && end > at + 7)
      text.erase(at, end - at);
    else
      at = end;
  }
  return text;
}

// The command whose help a usage error points to ("send", "sync
// remind-later"), set once the command line is parsed.
std::string usage_command;

// The longest owl id: a file name of most file systems.
constexpr std::size_t OWL_ID_MAX_BYTES = 255;

// The bytes left to read on standard input when it is a file, else 0.
std::size_t stdin_size_hint() {
  const long start = std::ftell(stdin);
  if (start < 0 || std::fseek(stdin, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(stdin);
  if (std::fseek(stdin, start, SEEK_SET) != 0)
    throw std::runtime_error("cannot read standard input");
  return end > start ? static_cast<std::size_t>(end - start) : 0;
}

}  // namespace

void say(std::string_view message) {
  std::cerr << "qel: " << without_kind_names(std::string(message)) << '\n';
}

int report(int status, std::string_view message) {
  say(message);
  return status;
}

// The usage error of a command line, as one line and a pointer to the help.
std::string usage_error(const std::string& what, const std::string& command) {
  return "qel: " + what + " (see 'qel " + (command.empty() ? "" : command + " ") + "--help')\n";
}

void set_usage_command(std::string command) { usage_command = std::move(command); }

int usage(const std::string& what) {
  std::cerr << usage_error(what, usage_command);
  return USAGE_ERROR;
}

std::string shown(const fs::path& path) { return displayable(path.string()); }

std::string owl_id_problem(std::string_view owl) {
  if (!is_valid_utf8(owl)) return "it is not UTF-8 text";
  if (owl.size() > OWL_ID_MAX_BYTES)
    return "it is " + std::to_string(owl.size()) + " bytes long, and a file name holds at most " +
           std::to_string(OWL_ID_MAX_BYTES);
  auto name_problem = [](std::string_view name) -> std::string {
    if (name.empty()) return "it is empty";
    if (name == "." || name == "..") return "'.' and '..' name no directory of their own";
    if (name.find('/') != std::string_view::npos) return "it holds a slash";
    if (name.find('\\') != std::string_view::npos) return "it holds a backslash";
    if (name.find(':') != std::string_view::npos) return "it holds a colon";
    if (name.find('\0') != std::string_view::npos) return "it holds a NUL byte";
    if (!is_valid_perch_name(name)) return "the registry's files take that name";
    return "";
  };
  if (std::string problem = name_problem(owl); !problem.empty()) return problem;
  // A nested id's perch lies under its parent's directory, which must be a
  // name as well.
  const PerchKind kind = perch_kind(owl);
  if (kind != PerchKind::Numbered && kind != PerchKind::Ostrel) return "";
  const std::string_view parent =
      kind == PerchKind::Numbered ? owl.substr(0, owl.rfind("-w"))
                                  : owl.substr(0, owl.size() - std::string_view("-ostrel").size());
  if (std::string problem = name_problem(parent); !problem.empty())
    return "it nests under '" + displayable(parent) + "', which cannot name a perch";
  return "";
}

std::string owl_id_error(std::string_view owl) {
  // Every id is UTF-8 text: the registry keys rows by it and the frame
  // carries it, so bytes that are not cannot name an owl.
  std::string problem = owl_id_problem(owl);
  if (problem.empty() && !perch_dir_in(fs::path(), owl)) problem = "it names no perch";
  return problem.empty() ? problem : "not a valid owl id: '" + displayable(owl) + "': " + problem;
}

bool checked_owl_id(std::string_view owl) {
  const std::string error = owl_id_error(owl);
  if (!error.empty()) usage(error);
  return error.empty();
}

std::optional<fs::path> checked_perch(const std::string& owl, Home home) {
  if (!checked_owl_id(owl)) return std::nullopt;
  if (home == Home::Create) return perch_dir(owl);
  std::optional<fs::path> dir = perch_dir_in(owlery_path(), owl);
  check_perch_path(*dir);
  return dir;
}

std::optional<std::int64_t> parse_duration(std::string_view text) {
  constexpr std::int64_t MAX_SECONDS = std::int64_t{1} << 31;
  std::int64_t unit = 1;
  if (!text.empty() && (text.back() < '0' || text.back() > '9')) {
    switch (text.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return std::nullopt;
    }
    text.remove_suffix(1);
  }
  // Digits only: no sign, no blank, no fraction.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t value = 0;
  auto [last, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value > MAX_SECONDS / unit) return std::nullopt;
  return value * unit;
}

std::optional<std::int64_t> checked_duration(std::string_view option, const std::string& text) {
  std::optional<std::int64_t> seconds = parse_duration(text);
  if (!seconds)
    usage(std::string(option) + ": expected a duration such as 30s, 5m, 2h or 7d, got '" +
          displayable(text) + "'");
  return seconds;
}

CLI::Validator limit_check() {
  return CLI::Validator(
      [](const std::string& n) {
        return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : "expected a number, 0 or more, got '" + displayable(n) + "'";
      },
      "");
}

// The library's fixed texts name the variable or the directory it could not
// have; the command adds the path.
std::string fatal_text(std::string_view message) {
  auto cause = [&] {
    return std::string(message.substr(std::min(message.size(), message.find(": ") + 2)));
  };
  auto path_of = [](auto resolve) {
    try {
      return shown(resolve());
    } catch (const FatalError&) {
      return std::string("(its path cannot be told)");
    }
  };
  if (message.starts_with("HOME must be set: NotPresent"))
    return "HOME is not set: set QEL_HOME or HOME";
  if (message.starts_with("HOME must be set: NotUnicode"))
    return "HOME is not UTF-8 text: set QEL_HOME, or HOME to a UTF-8 path";
  if (message.starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent"))
    return "neither LOCALAPPDATA nor USERPROFILE is set: set QEL_HOME or LOCALAPPDATA";
  if (message.starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode"))
    return "USERPROFILE is not UTF-8 text: set QEL_HOME or LOCALAPPDATA";
  if (message.starts_with("Failed to create owlery directory"))
    return "cannot create the owlery " + path_of(owlery_path) + ": " + cause();
  if (message.starts_with("Failed to create QEL_HOME directory"))
    return "cannot create the qel home " + path_of(qel_home_path) + " (QEL_HOME): " + cause();
  if (message.starts_with("Failed to create qel home directory"))
    return "cannot create the qel home " + path_of(qel_home_path) + ": " + cause();
  return std::string(message);
}

// A body from a file is read into one buffer of its size: a buffer that
// grows as it fills holds the body twice each time it moves. A pipe, or a
// file that grows meanwhile, continues in steps.
std::string read_stdin() {
  std::string bytes;
  bytes.resize_and_overwrite(stdin_size_hint(), [](char* data, std::size_t size) {
    return std::fread(data, 1, size, stdin);
  });
  char chunk[65536];
  std::size_t n;
  // A terminal's end of input (Ctrl-D) ends one read only: another read
  // would wait for a second one.
  while (!std::feof(stdin) && (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
    bytes.append(chunk, n);
  if (std::ferror(stdin)) throw std::runtime_error("cannot read standard input");
  return bytes;
}

// The whole of the file at `path`, or nullopt when it cannot be read.
std::optional<std::string> read_body_file(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;  // would read as no bytes
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* c :
       app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); }))
    names.push_back(c->get_name());
  return names;
}

std::string suggestion(std::string_view word, const std::vector<std::string>& names) {
  const std::string near = nearest_word(word, names);
  return near.empty() ? std::string() : ": did you mean '" + near + "'?";
}

std::string unknown_option(const CLI::App& command, std::string_view word) {
  if (word.find_first_not_of('-') < word.find('=')) word = word.substr(0, word.find('='));
  std::vector<std::string> bare;  // without their dashes, so that "-x" suggests no "-v"
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) bare.push_back(name);
    for (const std::string& name : option->get_snames()) bare.push_back(name);
  }
  const std::size_t dashes = std::min<std::size_t>(word.find_first_not_of('-'), word.size());
  std::string near = nearest_word(word.substr(dashes), bare);
  if (!near.empty())
    near = ": did you mean '" + std::string(near.size() == 1 ? "-" : "--") + near + "'?";
  return "unknown option '" + displayable(word) + "'" + near;
}

const CLI::App* parsed_command(const CLI::App& top, std::string& path) {
  const CLI::App* command = &top;
  for (std::vector<CLI::App*> subs; !(subs = command->get_subcommands()).empty();) {
    command = subs.back();
    path += (path.empty() ? "" : " ") + command->get_name();
  }
  return command;
}

std::string parse_error_text(const CLI::App& top, const CLI::Error& e) {
  std::string path;
  const CLI::App* command = parsed_command(top, path);
  const std::string what = e.what();
  auto before = [&](std::string_view mark) { return what.substr(0, what.find(mark)); };
  auto after = [&](std::string_view mark) {
    const std::size_t at = what.find(mark);
    return at == std::string::npos ? std::string() : what.substr(at + mark.size());
  };
  std::string text = displayable(what);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) || dynamic_cast<const CLI::RequiredError*>(&e)) {
    const std::vector<std::string> extras = top.remaining(true);
    auto words = [&] {
      std::string all;
      for (const std::string& w : extras) all += (all.empty() ? "" : " ") + w;
      return displayable(all);
    };
    const auto option = std::find_if(extras.begin(), extras.end(),
                                     [](const std::string& w) { return w.starts_with('-'); });
    if (option != extras.end())
      text = unknown_option(*command, *option);
    else if (!extras.empty() && !command_names(*command).empty())
      text = "unknown command '" + displayable(extras.front()) + "'" +
             suggestion(extras.front(), command_names(*command));
    else if (extras.size() == 1)
      text = "unexpected argument '" + words() + "'";
    else if (!extras.empty())
      text = "unexpected arguments '" + words() + "'";
    else if (what == "A subcommand is required")
      text = "a command is required";
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) &&
             what.find(" required ") != std::string::npos && what.ends_with(" missing")) {
    // "--from: 1 required TEXT missing"
    const std::string kind = after(" required ").substr(0, after(" required ").size() - 8);
    text =
        before(": ") + " needs a value" + (kind == "TEXT" || kind.empty() ? "" : " (" + kind + ")");
  } else if (dynamic_cast<const CLI::ConversionError*>(&e) &&
             what.starts_with("Could not convert: ")) {
    // "Could not convert: --limit = abc"
    const std::string named = after("Could not convert: ");
    const std::string name = named.substr(0, named.find(" = "));
    const CLI::Option* option = command->get_option_no_throw(name);
    text = name +
           (option && option->get_expected_max() == 0 ? " takes no value" : ": expected a number") +
           ", got '" + displayable(named.substr(std::min(named.size(), named.find(" = ") + 3))) +
           "'";
  } else if (dynamic_cast<const CLI::ValidationError*>(&e) &&
             what.find(" not in {") != std::string::npos) {
    // "HOST: claud-code not in {claude-code,codex}"
    const std::string name = before(": ");
    const std::string value = after(": ").substr(0, after(": ").find(" not in {"));
    std::string set = after(" not in {");
    set = set.substr(0, set.rfind('}'));
    std::vector<std::string> members;
    for (std::size_t at = 0; at <= set.size();) {
      const std::size_t comma = std::min(set.find(',', at), set.size());
      members.push_back(set.substr(at, comma - at));
      at = comma + 1;
    }
    std::string listed;
    for (std::size_t i = 0; i < members.size(); ++i)
      listed += (i == 0 ? "" : i + 1 == members.size() ? " or " : ", ") + members[i];
    text = name + ": expected " + displayable(listed) + ", got '" + displayable(value) + "'" +
           suggestion(value, members);
  } else if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    // "BODY excludes --body-file"
    text = displayable(what) + ": give one or the other";
  }
  return usage_error(text, path);
}

}  // namespace qel
