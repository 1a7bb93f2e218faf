#include "setup_command.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "command_line.h"
#include "qel/hook.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/utf8.h"
#include "setup_files.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The events qel hooks into, in the order the hosts run them.
constexpr std::array<std::string_view, 4> HOOK_EVENTS = {"SessionStart", "UserPromptSubmit",
                                                         "PostToolUse", "Stop"};
// A little above qel hook's own limit, so that the hook always ends itself
// (taking nothing) before the host kills it.
constexpr int HOOK_TIMEOUT_SECONDS = static_cast<int>(HOOK_TIME_LIMIT.count()) + 5;

constexpr std::string_view SERVER_NAME = "qel";
constexpr std::string_view SYNC_SETUP_NAME = "ostrel-sync-setup";
// Marks the command file as qel's own, so that a later run may replace or
// remove it; a YAML comment, which the hosts do not show the agent.
constexpr std::string_view SYNC_SETUP_MARK =
    "# Written by qel setup, which replaces it; qel setup --remove takes it out.";

enum class Host { ClaudeCode, Codex };

// What setup did or would do, on standard output: it is the command's
// result.
void note(std::string_view message) { std::cout << "qel: " << message << '\n'; }

int refuse(int status, std::string_view message) {
  std::cerr << "qel: " << message << '\n';
  return status;
}

// What the entries qel writes hold.
struct Entries {
  std::string program;              // qel's absolute path
  std::optional<std::string> owl;   // nullopt: the hook derives it from the session's cwd
  std::optional<std::string> home;  // QEL_HOME to pin, when one is in use
};

// ---- Shell words ---------------------------------------------------------

bool shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
}

// `word` as one word for a POSIX shell. The hosts run hook commands through
// sh (Claude Code through Git Bash on Windows too).
std::string shell_quoted(std::string_view word, bool always = false) {
  if (!always && !word.empty() && std::all_of(word.begin(), word.end(), shell_safe))
    return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The words of a shell command as sh would split it, quotes removed; enough
// to tell a qel command from others (no expansions are made).
std::vector<std::string> shell_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t end = command.find('\'', i + 1);
      word += command.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        if (command[i] == '\\' && i + 1 < command.size()) ++i;
        word += command[i];
      }
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool is_qel_program(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name == "qel" || name == "qel.exe";
}

bool is_assignment(const std::string& word) {
  const std::size_t eq = word.find('=');
  return eq != std::string::npos && eq > 0 &&
         std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
           return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  (c >= '0' && c <= '9');
         });
}

// qel's own hook entries are told by their command, wherever they stand and
// wherever qel was when it wrote them: [NAME=VALUE...] .../qel hook ...
bool is_qel_hook_command(std::string_view command) {
  std::vector<std::string> words = shell_words(command);
  std::size_t i = 0;
  while (i < words.size() && is_assignment(words[i])) ++i;
  return i + 1 < words.size() && is_qel_program(words[i]) && words[i + 1] == "hook";
}

// The command that starts qel with `arguments`, in the home it was set up
// with.
std::string qel_command_line(const Entries& e, std::string_view arguments) {
  std::string line;
  if (e.home) line = "QEL_HOME=" + shell_quoted(*e.home, true) + " ";
  return line + shell_quoted(e.program, true) + " " + std::string(arguments);
}

std::string hook_command(const Entries& e, std::string_view event) {
  std::string arguments = "hook";
  if (e.owl) arguments += " --owl " + shell_quoted(*e.owl);
  if (event == "SessionStart") arguments += " --sync-offer";
  return qel_command_line(e, arguments);
}

std::vector<std::string> server_arguments(const Entries& e) {
  std::vector<std::string> args = {"mcp"};
  if (e.owl) args.insert(args.end(), {"--owl", *e.owl});
  return args;
}

// ---- JSON files ----------------------------------------------------------

// The document of a JSON configuration file: an empty or missing one is an
// empty object. On failure why it is refused.
std::expected<Json, std::string> parse_json_object(const std::optional<std::string>& text) {
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  try {
    Json doc = Json::parse(*text);
    if (!doc.is_object()) return std::unexpected(std::string("it is JSON, but not a JSON object"));
    return doc;
  } catch (const Json::exception& e) {
    return std::unexpected("it is not valid JSON (" + std::string(e.what()) + ")");
  }
}

// Two-space layout; a file that ended without a line feed (as the hosts
// write theirs) keeps ending so, so that taking qel out gives back its bytes.
std::string json_text(const Json& doc, const std::optional<std::string>& before) {
  const bool final_line_feed = !before || before->empty() || before->back() == '\n';
  return doc.dump(2) + (final_line_feed ? "\n" : "");
}

Json hook_entry(const Entries& e, std::string_view event) {
  return Json{
      {"type", "command"}, {"command", hook_command(e, event)}, {"timeout", HOOK_TIMEOUT_SECONDS}};
}

bool is_qel_hook_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  auto command = entry.find("command");
  return command != entry.end() && command->is_string() &&
         is_qel_hook_command(command->get_ref<const std::string&>());
}

// Takes qel's entries out of one event's groups. `replacement`, when given,
// takes the place of the first of them (or joins the end in a group of its
// own). A group left empty by this goes too.
void edit_event(Json& groups, const std::optional<Json>& replacement) {
  bool placed = false;
  for (std::size_t g = 0; g < groups.size();) {
    Json& group = groups[g];
    auto hooks = group.is_object() ? group.find("hooks") : group.end();
    if (!group.is_object() || hooks == group.end() || !hooks->is_array()) {
      ++g;
      continue;
    }
    bool took = false;
    for (std::size_t h = 0; h < hooks->size();) {
      if (!is_qel_hook_entry((*hooks)[h])) {
        ++h;
        continue;
      }
      if (replacement && !placed) {
        (*hooks)[h] = *replacement;
        placed = true;
        ++h;
      } else {
        hooks->erase(h);
        took = true;
      }
    }
    if (took && hooks->empty())
      groups.erase(g);
    else
      ++g;
  }
  if (replacement && !placed) groups.push_back(Json{{"hooks", Json::array({*replacement})}});
}

// The hooks file's document with qel's hooks set (or, for `remove`, taken
// out). On failure why the file is refused.
std::expected<Json, std::string> edit_hooks(Json doc, const Entries& e, bool remove) {
  if (doc.contains("hooks") && !doc["hooks"].is_object())
    return std::unexpected(std::string("its \"hooks\" is not an object"));
  if (remove && !doc.contains("hooks")) return doc;
  Json& hooks = doc["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  if (remove) {
    std::vector<std::string> emptied;
    for (auto& [event, groups] : hooks.items()) {
      if (!groups.is_array()) continue;  // holds nothing of qel's
      const bool had = !groups.empty();
      edit_event(groups, std::nullopt);
      if (had && groups.empty()) emptied.push_back(event);
    }
    for (const std::string& event : emptied) hooks.erase(event);
    if (hooks.empty()) doc.erase("hooks");
    return doc;
  }
  for (std::string_view event : HOOK_EVENTS) {
    Json& groups = hooks[std::string(event)];
    if (groups.is_null()) groups = Json::array();
    if (!groups.is_array())
      return std::unexpected("its hooks for " + std::string(event) + " are not an array");
    edit_event(groups, hook_entry(e, event));
  }
  return doc;
}

bool is_qel_server(const Json& server) {
  if (!server.is_object()) return false;
  auto command = server.find("command");
  auto args = server.find("args");
  return command != server.end() && command->is_string() &&
         is_qel_program(command->get<std::string>()) && args != server.end() && args->is_array() &&
         !args->empty() && (*args)[0] == "mcp";
}

// Claude Code's MCP file (.mcp.json, or ~/.claude.json for --user) with
// qel's server set or taken out.
std::expected<Json, std::string> edit_mcp_json(Json doc, const Entries& e, bool remove) {
  if (doc.contains("mcpServers") && !doc["mcpServers"].is_object())
    return std::unexpected(std::string("its \"mcpServers\" is not an object"));
  if (remove && !doc.contains("mcpServers")) return doc;
  Json& servers = doc["mcpServers"];
  if (servers.is_null()) servers = Json::object();
  const std::string name(SERVER_NAME);
  if (servers.contains(name) && !is_qel_server(servers[name]))
    return std::unexpected("its MCP server \"qel\" is not one qel wrote (" + servers[name].dump() +
                           "): remove or rename it first");
  if (remove) {
    if (servers.erase(name) > 0 && servers.empty()) doc.erase("mcpServers");
    return doc;
  }
  // As `claude mcp add` writes a server, which inherits the session's
  // environment; QEL_HOME is written still, so that the server uses the
  // home set up here whatever shell starts the session.
  Json server = {{"type", "stdio"}, {"command", e.program}, {"args", server_arguments(e)}};
  if (e.home) server["env"] = Json{{"QEL_HOME", *e.home}};
  servers[name] = server;
  return doc;
}

// ---- Codex's config.toml -------------------------------------------------

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char HEX[] = "0123456789ABCDEF";
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

constexpr std::string_view SERVER_HEADER = "[mcp_servers.qel]";

// The one table qel writes, as text and as the table it parses to.
std::string server_table_text(const Entries& e) {
  std::string args;
  for (const std::string& a : server_arguments(e))
    args += (args.empty() ? "" : ", ") + toml_string(a);
  std::string text = std::string(SERVER_HEADER) + "\ncommand = " + toml_string(e.program) +
                     "\nargs = [" + args + "]\n";
  // Codex starts its MCP servers without the session's environment.
  if (e.home) text += "env = { QEL_HOME = " + toml_string(*e.home) + " }\n";
  return text;
}

// True for a table that qel writes: command (qel), args ("mcp" ...), and
// at most an inline env holding QEL_HOME alone.
bool is_qel_server_table(const toml::table& t) {
  for (auto&& [key, value] : t) {
    if (key == "command" || key == "args") continue;
    if (key != "env") return false;
    const toml::table* env = value.as_table();
    if (!env || !env->is_inline() || env->size() != 1 || !env->contains("QEL_HOME")) return false;
  }
  const std::optional<std::string> command = t["command"].value<std::string>();
  const toml::array* args = t["args"].as_array();
  return command && is_qel_program(*command) && args && !args->empty() &&
         (*args)[0].value<std::string>() == "mcp";
}

// The document without qel's server, for comparing what the edit kept.
toml::table without_qel_server(toml::table doc) {
  if (toml::table* servers = doc["mcp_servers"].as_table()) {
    servers->erase(SERVER_NAME);
    if (servers->empty()) doc.erase("mcp_servers");
  }
  return doc;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

std::string_view trimmed(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_blank_or_comment(std::string_view line) {
  std::string_view t = trimmed(line);
  return t.empty() || t.front() == '#';
}

std::string parse_failure(const toml::parse_error& e) {
  std::ostringstream out;
  out << "it is not valid TOML (line " << e.source().begin.line << ", column "
      << e.source().begin.column << ": " << e.description() << ")";
  return out.str();
}

// config.toml's text with exactly qel's `[mcp_servers.qel]` table added,
// replaced or (for `remove`) taken out, the rest of the text (comments,
// order, layout) as it was. The file is parsed first, and refused when it
// does not parse or its qel table is not one qel wrote; the result is
// parsed again and must hold what was meant.
std::expected<std::string, std::string> edit_config_toml(const std::optional<std::string>& before,
                                                         const Entries& e, bool remove) {
  const std::string text = before.value_or("");
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::unexpected(parse_failure(parsed.error()));
  const toml::table& doc = parsed.table();
  const toml::node_view<const toml::node> existing = doc["mcp_servers"][SERVER_NAME];
  std::vector<std::string> lines = split_lines(text);

  // Where qel's table stands: its header line and the key lines after it.
  std::optional<std::size_t> header;
  std::size_t end = 0;  // one past its last key line
  if (existing) {
    const toml::table* table = existing.as_table();
    if (!table || table->is_inline() || !is_qel_server_table(*table))
      return std::unexpected(
          std::string("its [mcp_servers.qel] is not a table qel wrote: "
                      "remove it first (codex mcp remove qel)"));
    const std::size_t at = static_cast<std::size_t>(table->source().begin.line) - 1;
    if (at >= lines.size() || trimmed(lines[at]) != SERVER_HEADER)
      return std::unexpected(
          std::string("its [mcp_servers.qel] is not a table qel wrote: "
                      "remove it first (codex mcp remove qel)"));
    header = at;
    for (std::size_t i = at + 1; i < lines.size(); ++i) {
      const std::string_view t = trimmed(lines[i]);
      if (!t.empty() && t.front() == '[') break;
      if (!is_blank_or_comment(lines[i])) end = i + 1;
    }
    end = std::max(end, at + 1);
  }
  if (remove && !header) return text;

  std::vector<std::string> block =
      remove ? std::vector<std::string>{} : split_lines(server_table_text(e));
  if (header) {
    std::size_t first = *header;
    // The blank line that set qel's table apart goes with it.
    if (remove && first > 0 && trimmed(lines[first - 1]).empty() &&
        (end == lines.size() || trimmed(lines[end]).empty()))
      --first;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first),
                lines.begin() + static_cast<std::ptrdiff_t>(end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first), block.begin(), block.end());
  } else {
    if (!lines.empty()) {
      if (lines.back().back() != '\n') lines.back() += '\n';
      lines.emplace_back("\n");
    }
    lines.insert(lines.end(), block.begin(), block.end());
  }
  std::string after;
  for (const std::string& line : lines) after += line;

  toml::parse_result check = toml::parse(after);
  if (!check)
    return std::unexpected("qel's table cannot be added to it (" + parse_failure(check.error()) +
                           " once added)");
  const toml::table& result = check.table();
  bool meant = without_qel_server(result) == without_qel_server(doc);
  if (remove) {
    meant = meant && !result["mcp_servers"][SERVER_NAME];
  } else {
    toml::parse_result wanted = toml::parse(server_table_text(e));
    meant = meant && wanted && result["mcp_servers"][SERVER_NAME].as_table() &&
            *result["mcp_servers"][SERVER_NAME].as_table() ==
                *wanted.table()["mcp_servers"][SERVER_NAME].as_table();
  }
  if (!meant)
    return std::unexpected(
        std::string("qel's table cannot be added to it without changing what else it says (is "
                    "mcp_servers an inline table?)"));
  return after;
}

// ---- The /ostrel-sync-setup command ---------------------------------------

std::string sync_setup_text(Host host, const Entries& e) {
  std::string front = "---\n";
  if (host == Host::Codex) front += "name: " + std::string(SYNC_SETUP_NAME) + "\n";
  front +=
      "description: Set up cross-machine context sync through the private GitHub repository "
      "qel-agent-storage, then enable it in qel. Use when the user chose \"Enable now\" or asks "
      "for /ostrel-sync-setup.\n" +
      std::string(SYNC_SETUP_MARK) + "\n---\n\n";
  const std::string enable = qel_command_line(e, "sync enable --remote URL");
  return front +
         "Set up cross-machine context sync for qel through a private GitHub repository named "
         "`qel-agent-storage`. Run each command below once, in order.\n\n"
         "1. Run `gh auth status`. If gh is missing or not signed in, stop and tell the user "
         "that sync was not enabled and that `gh auth login` signs gh in.\n"
         "2. Run `gh repo view qel-agent-storage --json url,visibility`. If the repository "
         "exists and its visibility is PRIVATE, use its url. If it exists but is not private, "
         "stop and tell the user that context sync needs a private repository. If it does not "
         "exist, create it with `gh repo create qel-agent-storage --private`, then read its url "
         "with `gh repo view qel-agent-storage --json url`.\n"
         "3. Run `" +
         enable +
         "` with that url in place of URL.\n"
         "4. Tell the user in a sentence or two which repository sync uses (created or found) "
         "and that sync is enabled.\n\n"
         "If a step fails, tell the user which command failed and what it printed, and stop: "
         "do not retry it, do not loop, and do not try other ways to create the repository. "
         "Syncing the repository's content is not part of this.\n\n"
         "Then return to what the user was working on before.\n";
}

bool is_qel_command_file(const std::string& text) {
  return text.find(std::string(SYNC_SETUP_MARK) + "\n") != std::string::npos;
}

// ---- Files ---------------------------------------------------------------

enum class Kind { Hooks, McpJson, ConfigToml, SyncSetup };

// One configuration file: where it lies below `base` (a directory given or
// found, used as it is), what it holds, and what this run makes of it.
struct ConfigFile {
  fs::path base;
  fs::path relative;
  Kind kind;
  fs::path path;                       // base / relative, as shown
  fs::path target;                     // the file written (a user's link followed)
  std::vector<fs::path> missing_dirs;  // to create, outermost first
  std::optional<std::string> before;   // nullopt: missing
  std::optional<std::string> after;    // nullopt: removed (or left missing)
};

std::string what_it_holds(Kind kind, Host host) {
  switch (kind) {
    case Kind::Hooks: {
      std::string events;
      for (std::string_view event : HOOK_EVENTS)
        events += (events.empty() ? "" : ", ") + std::string(event);
      return "hooks: " + events;
    }
    case Kind::McpJson:
    case Kind::ConfigToml: return "MCP server qel";
    case Kind::SyncSetup:
      return host == Host::Codex ? "the ostrel-sync-setup skill, for /ostrel-sync-setup"
                                 : "the /ostrel-sync-setup command";
  }
  return {};
}

// Reads the file and the directories above it, checking each for a planted
// link. On failure why it is refused.
std::expected<void, std::string> load(ConfigFile& f) {
  fs::path at = f.base;
  const std::vector<fs::path> parts(f.relative.begin(), f.relative.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::expected<fs::path, std::string> entry = own_entry(at / parts[i]);
    if (!entry) return std::unexpected(entry.error());
    at = *entry;
    std::error_code ec;
    const fs::file_status status = fs::status(at, ec);
    const bool last = i + 1 == parts.size();
    if (!fs::exists(status)) {
      if (!last) f.missing_dirs.push_back(at);
      // Below a missing directory nothing can be there: the rest is made.
      for (std::size_t j = i + 1; j < parts.size(); ++j) {
        at /= parts[j];
        if (j + 1 < parts.size()) f.missing_dirs.push_back(at);
      }
      f.target = at;
      return {};
    }
    if (!last && !fs::is_directory(status))
      return std::unexpected(shown(at) + " is not a directory");
    if (last && !fs::is_regular_file(status))
      return std::unexpected(shown(at) + " is not a regular file");
  }
  f.target = at;
  std::ifstream in(at, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) return std::unexpected("cannot read " + shown(at));
  f.before = std::move(bytes);
  return {};
}

// Works out the file's new content. On failure why it is refused.
std::expected<void, std::string> plan(ConfigFile& f, Host host, const Entries& e, bool remove) {
  switch (f.kind) {
    case Kind::Hooks:
    case Kind::McpJson: {
      std::expected<Json, std::string> doc = parse_json_object(f.before);
      if (!doc) return std::unexpected(doc.error());
      std::expected<Json, std::string> edited =
          f.kind == Kind::Hooks ? edit_hooks(*doc, e, remove) : edit_mcp_json(*doc, e, remove);
      if (!edited) return std::unexpected(edited.error());
      if (*edited == *doc)
        f.after = f.before;  // the same document: its layout kept
      else if (edited->empty())
        f.after = std::nullopt;
      else
        f.after = json_text(*edited, f.before);
      return {};
    }
    case Kind::ConfigToml: {
      std::expected<std::string, std::string> edited = edit_config_toml(f.before, e, remove);
      if (!edited) return std::unexpected(edited.error());
      if (f.before && *edited == *f.before)
        f.after = f.before;
      else if (trimmed(*edited).empty())
        f.after = std::nullopt;
      else
        f.after = *edited;
      return {};
    }
    case Kind::SyncSetup:
      if (f.before && !is_qel_command_file(*f.before))
        return std::unexpected(std::string("it is not the file qel writes: move it away first"));
      if (remove)
        f.after = std::nullopt;
      else
        f.after = sync_setup_text(host, e);
      return {};
  }
  return {};
}

bool changes(const ConfigFile& f) { return f.before != f.after; }

// Writes (or removes) the file. On failure the error.
std::expected<void, std::string> apply(const ConfigFile& f) {
  if (f.after) {
    for (const fs::path& dir : f.missing_dirs)
      if (auto made = make_config_dir(dir); !made)
        return std::unexpected("cannot create " + shown(dir) + ": " + made.error().message());
    if (auto written = replace_private_file(f.target, *f.after); !written)
      return std::unexpected("cannot write " + shown(f.target) + ": " + written.error().message());
    return {};
  }
  std::error_code ec;
  if (!fs::remove(f.target, ec) && ec)
    return std::unexpected("cannot remove " + shown(f.target) + ": " + ec.message());
  // The directories qel's file was alone in (.claude/commands, .codex, ...)
  // go with it; the base (the project, the home) and a linked directory stay.
  for (fs::path dir = f.relative.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const fs::path at = f.base / dir;
    if (fs::is_symlink(at, ec) || !fs::is_empty(at, ec) || ec || !fs::remove(at, ec)) break;
  }
  return {};
}

// The lines that differ, as a unified diff shows them without context.
void print_difference(const ConfigFile& f) {
  const std::vector<std::string> old_lines = split_lines(f.before.value_or(""));
  const std::vector<std::string> new_lines = split_lines(f.after.value_or(""));
  std::size_t head = 0;
  while (head < old_lines.size() && head < new_lines.size() && old_lines[head] == new_lines[head])
    ++head;
  std::size_t tail = 0;
  while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
         old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail])
    ++tail;
  auto print = [](char mark, const std::string& line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::cout << "  " << mark << ' ' << displayable(text) << '\n';
  };
  std::cout << "  @@ line " << head + 1 << '\n';
  for (std::size_t i = head; i < old_lines.size() - tail; ++i) print('-', old_lines[i]);
  for (std::size_t i = head; i < new_lines.size() - tail; ++i) print('+', new_lines[i]);
}

std::string host_name(Host host) { return host == Host::Codex ? "Codex" : "Claude Code"; }

// The files of `host`: in the project directory, or in the host's own
// directory for every project (--user). On failure why not.
std::expected<std::vector<ConfigFile>, std::string> config_files(
    Host host, const std::optional<fs::path>& project) {
  auto file = [](fs::path base, fs::path relative, Kind kind) {
    ConfigFile f{base, relative, kind, base / relative, {}, {}, {}, {}};
    return f;
  };
  const fs::path skill = fs::path("skills") / SYNC_SETUP_NAME / "SKILL.md";
  const std::string command_file = std::string(SYNC_SETUP_NAME) + ".md";
  if (project) {
    if (host == Host::ClaudeCode)
      return std::vector<ConfigFile>{
          file(*project, fs::path(".claude") / "settings.json", Kind::Hooks),
          file(*project, ".mcp.json", Kind::McpJson),
          file(*project, fs::path(".claude") / "commands" / command_file, Kind::SyncSetup)};
    return std::vector<ConfigFile>{
        file(*project, fs::path(".codex") / "hooks.json", Kind::Hooks),
        file(*project, fs::path(".codex") / "config.toml", Kind::ConfigToml),
        file(*project, ".codex" / skill, Kind::SyncSetup)};
  }
  // The hosts' own variables move their directories; without them the
  // directories lie in the home.
  const char* variable = host == Host::Codex ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
  std::optional<fs::path> base = env_path(variable);
  fs::path inside;
  if (base) {
    std::error_code ec;
    if (!fs::is_directory(*base, ec))
      return std::unexpected(std::string(variable) + " is " + shown(*base) +
                             ", which is not a directory");
  } else {
    base = user_home_dir();
    if (!base) return std::unexpected(std::string("the home directory is not set (HOME)"));
    inside = host == Host::Codex ? ".codex" : ".claude";
  }
  if (host == Host::ClaudeCode) {
    // User-scope MCP servers live in Claude Code's state file: beside its
    // directory in the home, inside the directory CLAUDE_CONFIG_DIR names.
    return std::vector<ConfigFile>{
        file(*base, inside / "settings.json", Kind::Hooks),
        file(*base, ".claude.json", Kind::McpJson),
        file(*base, inside / "commands" / command_file, Kind::SyncSetup)};
  }
  return std::vector<ConfigFile>{file(*base, inside / "hooks.json", Kind::Hooks),
                                 file(*base, inside / "config.toml", Kind::ConfigToml),
                                 file(*base, inside / skill, Kind::SyncSetup)};
}

std::string next_step(Host host, const std::optional<fs::path>& project, const Entries& e,
                      bool remove) {
  if (remove)
    return "next: sessions started from now on run without qel; running ones keep what they "
           "loaded";
  const std::string owl = e.owl ? "owl " + *e.owl : "an owl named after each project's directory";
  if (host == Host::ClaudeCode) {
    std::string where = project ? "in " + shown(*project) : "in any project";
    return "next: start a new Claude Code session " + where +
           (project ? " and approve the MCP server qel when it asks" : "") +
           "; the agent then gets the messages of " + owl +
           " in its turns, and /ostrel-sync-setup sets up context sync";
  }
  if (project)
    return "next: Codex reads " + shown(*project / ".codex") +
           " only in a trusted project: start Codex in " + shown(*project) +
           ", trust the project and approve qel's hooks when it asks (codex exec: --trust for the "
           "project, and hooks run only with --dangerously-bypass-hook-trust); the agent then "
           "gets the messages of " +
           owl + " in its turns";
  return "next: start Codex and approve qel's hooks when it asks (codex exec runs hooks only "
         "with --dangerously-bypass-hook-trust); the agent then gets the messages of " +
         owl + " in its turns";
}

}  // namespace

CLI::App* add_setup_subcommand(CLI::App& app, SetupCommandLine& line) {
  CLI::App* setup = app.add_subcommand(
      "setup",
      "Plug qel into an agent host: its hooks (each prompt, tool call and turn end shows the "
      "owl's messages; session start offers context sync), the MCP server `qel mcp`, and the "
      "/ostrel-sync-setup command, merged into the host's own configuration.\n\n"
      "Claude Code: .claude/settings.json, .mcp.json and .claude/commands/ in the project; with "
      "--user ~/.claude/settings.json, ~/.claude.json and ~/.claude/commands/ (CLAUDE_CONFIG_DIR "
      "moves them). Codex: .codex/hooks.json, .codex/config.toml and the skill "
      ".codex/skills/ostrel-sync-setup/ in the project, which Codex reads only once the project "
      "is trusted; with --user the same in CODEX_HOME (default ~/.codex).\n\n"
      "The entries name this qel by its absolute path, so that a host started without qel on "
      "PATH finds it, and a QEL_HOME set now, so that the hooks and the server use this home. "
      "Other keys, hooks and servers are kept, in their order; a second run changes nothing, "
      "and --remove takes out exactly what qel added, removing a file left with nothing else "
      "and the directories left empty. A symbolic link is followed only when it and its target "
      "are the user's.");
  setup->add_option("HOST", line.host, "claude-code or codex")
      ->required()
      ->check(CLI::IsMember({"claude-code", "codex"}));
  CLI::Option* project = setup->add_option(
      "--project", line.project,
      "the project directory whose configuration gets qel (default: the current directory)");
  project->type_name("DIR");
  setup
      ->add_flag("--user", line.user,
                 "the host's configuration for every project of this user instead")
      ->excludes(project);
  setup
      ->add_option("--owl", line.owl,
                   "the owl the sessions are (default: named after the project directory; with "
                   "--user, after each session's directory)")
      ->type_name("ID");
  setup->add_flag("--dry-run", line.dry_run, "print what would change, changing nothing");
  setup->add_flag("--remove", line.remove, "take qel's entries out again");
  return setup;
}

int setup_command(const SetupCommandLine& line) {
  const Host host = line.host == "codex" ? Host::Codex : Host::ClaudeCode;

  std::optional<fs::path> project;
  if (!line.user) {
    std::error_code ec;
    fs::path dir = line.project.empty() ? fs::current_path(ec) : fs::absolute(line.project, ec);
    if (!ec) dir = fs::weakly_canonical(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
      return usage("--project: " + displayable(line.project) + " is not a directory");
    project = dir;
  }

  Entries e;
  std::expected<fs::path, std::error_code> program = running_program();
  if (!program)
    return refuse(FAILURE, "cannot tell where this qel is: " + program.error().message());
  e.program = program->string();
  if (!line.owl.empty()) {
    e.owl = line.owl;
  } else if (project) {
    e.owl = owl_id_for_directory(project->string());
  }
  if (e.owl) {
    std::string error = owl_id_error(*e.owl);
    // The hosts' files carry the id in a command line.
    if (error.empty() && e.owl->find_first_of("\r\n") != std::string::npos)
      error = "not a valid owl id: '" + displayable(*e.owl) + "': it holds a line break";
    if (!error.empty()) return usage(error);
  }
  // A home chosen through QEL_HOME is written into the entries, made
  // absolute: the host starts qel elsewhere, Codex without this environment.
  if (env_path("QEL_HOME")) {
    std::error_code ec;
    e.home = fs::absolute(qel_home_path(), ec).string();
  }
  if (!is_valid_utf8(e.program) || (e.home && !is_valid_utf8(*e.home)))
    return refuse(FAILURE, "qel's path or QEL_HOME is not UTF-8 text, which the hosts' files hold");

  std::expected<std::vector<ConfigFile>, std::string> files = config_files(host, project);
  if (!files) return refuse(FAILURE, files.error());
  for (ConfigFile& f : *files) {
    std::expected<void, std::string> ready = load(f);
    if (ready) ready = plan(f, host, e, line.remove);
    if (!ready)
      return refuse(FAILURE,
                    "refusing " + shown(f.path) + ": " + ready.error() + "; nothing was changed");
  }

  const std::string where = project ? "in " + shown(*project) : "for every project";
  if (std::none_of(files->begin(), files->end(), changes)) {
    if (line.remove)
      note("nothing to remove: " + host_name(host) + " has no qel entries " + where);
    else
      note("nothing to change: " + host_name(host) + " is set up for qel " + where);
    return 0;
  }
  for (const ConfigFile& f : *files) {
    if (!changes(f)) continue;
    const std::string what = what_it_holds(f.kind, host);
    if (line.dry_run) {
      note("would " + std::string(f.after ? "write " : "remove ") + shown(f.path) + " (" + what +
           ")");
      print_difference(f);
      continue;
    }
    if (std::expected<void, std::string> done = apply(f); !done)
      return refuse(FAILURE, done.error() + "; the files listed above were changed");
    if (f.after)
      note("wrote " + shown(f.path) + " (" + (line.remove ? "took out " : "") + what + ")");
    else if (f.kind == Kind::SyncSetup)
      note("removed " + shown(f.path) + " (" + what + ")");
    else
      note("removed " + shown(f.path) + " (" + what + ", and nothing else)");
  }
  if (line.dry_run)
    note("dry run: nothing was changed");
  else
    note(next_step(host, project, e, line.remove));
  return 0;
}

}  // namespace qel
