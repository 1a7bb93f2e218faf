// qel: the library's calls on the command line. Each subcommand is a thin
// layer over one of them; every error reaches standard error as "qel: ...".

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "console.h"
#include "hook_command.h"
#include "mcp_command.h"
#include "setup_command.h"
#include "sync_command.h"
#include "generate.h"
#include "text.h"
#include "qel/delivery.h"
#include "qel/error.h"
#include "qel/frame.h"
#include "qel/json.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/receiver.h"
#include "qel/registry.h"
#include "qel/settings.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "qel/status.h"
#include "qel/sync_offer.h"
#include "qel/unverified.h"
#include "qel/version.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

constexpr int FAILURE = 1;
// A command line that cannot be acted on: a bad option or an invalid owl id.
constexpr int USAGE_ERROR = 2;

struct Options {
  std::string owl;
  std::string from;
  std::string body;
  bool json = false;
  std::int64_t limit = -1;  // every row
  std::string address = "127.0.0.1:0";
  bool allow_non_loopback = false;
  bool follow = false;
  std::string ttl = "0";
  std::string body_file;
  std::string older_than;
  bool verbose = false;
  bool unverified = false;
  bool drop = false;
  bool no_create = false;
};

// The current Unix time in whole seconds.
std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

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

// The command whose help a usage error points to ("send", "sync
// remind-later"), set once the command line is parsed.
std::string usage_command;

int usage(const std::string& what) {
  std::cerr << usage_error(what, usage_command);
  return USAGE_ERROR;
}

std::string shown(const fs::path& path) { return displayable(path.string()); }

// The longest owl id: a file name of most file systems.
constexpr std::size_t OWL_ID_MAX_BYTES = 255;

// Why `owl` names no perch, for a user to mend, or an empty text when it
// does.
std::string owl_id_problem(std::string_view owl) {
  if (!is_utf8(owl)) return "it is not UTF-8 text";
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
  const std::string_view parent = kind == PerchKind::Numbered
                                      ? owl.substr(0, owl.rfind("-w"))
                                      : owl.substr(0, owl.size() - std::string_view("-ostrel").size());
  if (std::string problem = name_problem(parent); !problem.empty())
    return "it nests under '" + displayable(parent) + "', which cannot name a perch";
  return "";
}

enum class Home { Create, Look };

// The perch of `owl`, or nullopt after saying why. An invalid id creates
// nothing: the name (and a nested perch's parent) is checked before the disk
// is touched. A command that only looks (Home::Look) creates no home or
// owlery either, but checks the way to the perch as making it would.
std::optional<fs::path> checked_perch(const std::string& owl, Home home = Home::Create) {
  // Every id is UTF-8 text: the registry keys rows by it and the frame
  // carries it, so bytes that are not cannot name an owl.
  std::optional<fs::path> dir;
  std::string problem = owl_id_problem(owl);
  if (problem.empty()) dir = perch_dir_in(owlery_path(), owl);
  if (!dir) {
    if (problem.empty()) problem = "it names no perch";
    usage("not a valid owl id: '" + displayable(owl) + "': " + problem);
    return std::nullopt;
  }
  if (home == Home::Create)
    dir = perch_dir(owl);
  else
    check_perch_path(*dir);
  return dir;
}

// "90", "30s", "5m", "2h" or "7d" as seconds, at most 2^31; nullopt for
// anything else.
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

// The seconds of a duration option, or nullopt after saying why.
std::optional<std::int64_t> checked_duration(std::string_view option, const std::string& text) {
  std::optional<std::int64_t> seconds = parse_duration(text);
  if (!seconds)
    usage(std::string(option) + ": expected a duration such as 30s, 5m, 2h or 7d, got '" +
          displayable(text) + "'");
  return seconds;
}

// A fatal error of the library's as a user is told it, on one line: what
// is wrong and what to do. The library's fixed texts name the variable or
// the directory it could not have; the command adds the path.
std::string fatal_text(std::string_view message) {
  auto cause = [&] { return std::string(message.substr(std::min(message.size(), message.find(": ") + 2))); };
  auto path_of = [](auto resolve) {
    try {
      return shown(resolve());
    } catch (const FatalError&) {
      return std::string("(its path cannot be told)");
    }
  };
  if (message.starts_with("HOME must be set: NotPresent")) return "HOME is not set: set QEL_HOME or HOME";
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

// ---------------------------------------------------------------------------
// sync-offer, send, perch, home

int sync_offer_command(const Options& o) {
  // A bad id is a usage error, not an offer that could not be delivered.
  if (!checked_perch(o.owl)) return USAGE_ERROR;
  const SyncPromptReport offer = render_sync_prompt_reporting(o.owl);
  std::cout << to_string(offer.outcome) << std::endl;
  if (offer.delivery && !*offer.delivery)
    return report(FAILURE, "the offer was recorded, but its envelope was not delivered to " +
                               displayable(o.owl) + ": " +
                               displayable(to_string(offer.delivery->error())));
  return offer.outcome == RenderOutcome::Delivered ? 0 : FAILURE;
}

// The bytes left to read on standard input when it is a file, else 0.
std::size_t stdin_size_hint() {
  const long start = std::ftell(stdin);
  if (start < 0 || std::fseek(stdin, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(stdin);
  if (std::fseek(stdin, start, SEEK_SET) != 0)
    throw std::runtime_error("cannot read standard input");
  return end > start ? static_cast<std::size_t>(end - start) : 0;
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

int send_command(const Options& o, bool body_given) {
  // A receiver takes the sender from the frame's first line; a line feed in
  // it would move the rest into the body.
  if (o.from.find('\n') != std::string::npos)
    return usage("--from must not contain a line feed");
  const std::optional<std::int64_t> ttl = checked_duration("--ttl", o.ttl);
  if (!ttl) return USAGE_ERROR;
  const std::optional<fs::path> perch = checked_perch(o.owl, o.no_create ? Home::Look : Home::Create);
  if (!perch) return USAGE_ERROR;
  // An owl is known by its perch, or by the registration of a receiver
  // that keeps none (qel listen); a mistyped id is neither.
  std::error_code ec;
  const bool known = fs::exists(*perch, ec);
  if (o.no_create && !known) {
    const auto agents = list_agents(owlery_path());
    if (!agents || std::none_of(agents->begin(), agents->end(),
                                [&](const AgentRow& a) { return a.id == o.owl; }))
      return report(FAILURE, "no owl '" + displayable(o.owl) +
                                 "': nothing sent and nothing made (--no-create)");
  }
  std::string body;
  if (body_given) {
    body = o.body;
  } else if (!o.body_file.empty()) {
    std::optional<std::string> read = read_body_file(o.body_file);
    if (!read) return report(FAILURE, "cannot read --body-file " + displayable(o.body_file));
    body = std::move(*read);
  } else {
    if (stdin_is_terminal())
      say("reading the message from standard input until end of file (" +
          std::string(end_of_input_keys()) + ")");
    body = read_stdin();
  }
  auto delivered = try_deliver_message(o.owl, o.from, body, *ttl);
  if (!delivered && std::holds_alternative<SpoolUncertain>(delivered.error()))
    return report(FAILURE, "message to " + displayable(o.owl) + " may not have been stored: " +
                               displayable(to_string(delivered.error())));
  if (!delivered)
    return report(FAILURE, "message not delivered to " + displayable(o.owl) + ": " +
                               displayable(to_string(delivered.error())));
  const bool live = delivered->route == DeliveryRoute::Live;
  if (!live && !known)
    say("no owl '" + displayable(o.owl) + "' yet: made its perch and spooled the message");
  if (o.json) std::cout << delivery_json(*delivered) << '\n';
  if (o.verbose) {
    if (live)
      say("delivered to " + displayable(o.owl) + " at " + displayable(delivered->address));
    else
      say("spooled for " + displayable(o.owl) + " as message " +
          std::to_string(delivered->spool_id));
  }
  return 0;
}

int perch_command(const Options& o) {
  std::optional<fs::path> dir = checked_perch(o.owl, Home::Look);
  if (!dir) return USAGE_ERROR;
  std::cout << dir->string() << '\n';
  return 0;
}

// "qel 0.1.0 (commit 1a2b3c4d5e6f)" and "SQLite 3.40.1", one a line.
std::string version_text() {
  std::string text = "qel " + std::string(version());
  if (!build_commit().empty()) text += " (commit " + std::string(build_commit()) + ")";
  return text + "\nSQLite " + std::string(sqlite_version());
}

int home_command() {
  checked_owlery_path();
  std::cout << qel_home_path().string() << '\n' << owlery_path().string() << '\n';
  return 0;
}

// ---------------------------------------------------------------------------
// status

// An age in its largest whole unit: "45s", "12m", "5h", "3d".
std::string age_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string receiver_text(const OwlStatus& owl) {
  if (owl.receiver == ReceiverState::None) return "none";
  std::string text = std::string(receiver_state_name(owl.receiver)) + " " +
                     (owl.address.empty() ? "(no address)" : displayable(owl.address));
  if (owl.pid) text += " pid " + std::to_string(*owl.pid);
  return text;
}

int status_command(const Options& o) {
  checked_owlery_path();
  const HomeStatus status = home_status();
  bool failed = false;
  if (status.owlery_error) {
    say("cannot list " + shown(status.owlery) + ": " + to_string(*status.owlery_error));
    failed = true;
  }
  if (status.registry_error) {
    say("cannot read " + shown(status.owlery / ".registry") + ": " +
        to_string(*status.registry_error));
    failed = true;
  }
  for (const OwlStatus& owl : status.owls) {
    if (owl.spool_error) {
      say("cannot read " + shown(owl.perch / "spool.db") + ": " + to_string(*owl.spool_error));
      failed = true;
    }
    if (owl.unverified_error) {
      say("cannot read " + shown(owl.perch / UNVERIFIED_FILE) + ": " +
          to_string(*owl.unverified_error));
      failed = true;
    }
  }
  if (o.json) {
    std::cout << status_json(status) << '\n';
    return failed ? FAILURE : 0;
  }
  std::string sync(sync_state_name(status.sync.state));
  if (status.sync.last_prompted_ts) sync += ", last offered " + displayable(*status.sync.last_prompted_ts);
  std::cout << "home    " << shown(status.home) << (status.home_exists ? "" : " (not created yet)")
            << "\nowlery  " << shown(status.owlery) << "\nsync    " << sync << '\n';
  if (status.owls.empty()) {
    std::cout << "no owls\n";
    return failed ? FAILURE : 0;
  }
  std::vector<std::string> names;
  std::size_t name_width = std::string_view("OWL").size();
  for (const OwlStatus& owl : status.owls) {
    names.push_back((owl.parent.empty() ? "" : "  ") + displayable(owl.id) +
                    (owl.has_perch ? "" : " (no perch)"));
    name_width = std::max(name_width, display_width(names.back()));
  }
  std::cout << '\n' << pad_to("OWL", name_width) << "  PENDING  OLDEST  RECEIVER\n";
  for (std::size_t i = 0; i < status.owls.size(); ++i) {
    const OwlStatus& owl = status.owls[i];
    const std::string pending = owl.spool_error ? "?" : std::to_string(owl.pending);
    const std::string oldest =
        owl.oldest_pending_at ? age_text(status.now - *owl.oldest_pending_at) : "-";
    std::cout << pad_to(names[i], name_width) << "  " << std::string(7 - std::min<std::size_t>(7, pending.size()), ' ')
              << pending << "  " << pad_to(oldest, 6) << "  " << receiver_text(owl) << '\n';
  }
  bool first_kept = true;
  for (const OwlStatus& owl : status.owls) {
    if (owl.unverified == 0) continue;
    const std::string owl_id = displayable(owl.id);
    std::cout << (std::exchange(first_kept, false) ? "\n" : "") << owl_id << ": "
              << owl.unverified
              << (owl.unverified == 1
                      ? " frame kept apart (its sender closed before it could be told)"
                      : " frames kept apart (their senders closed before they could be told)")
              << "; see qel recv --unverified " << owl_id << '\n';
  }
  return failed ? FAILURE : 0;
}

// ---------------------------------------------------------------------------
// spool

// A value as SQLite would give it as text (an empty text for NULL).
std::string text_of(const StoredValue& value) {
  if (value.type == StoredValue::Type::Integer) return std::to_string(value.integer);
  return std::string(value.text);
}

const StoredValue* column(std::span<const StoredValue> row, std::string_view name) {
  for (const StoredValue& value : row)
    if (value.column == name) return &value;
  return nullptr;
}

std::string text_of(std::span<const StoredValue> row, std::string_view name) {
  const StoredValue* value = column(row, name);
  return value ? text_of(*value) : std::string();
}

// created_at as RFC 3339 text. A value the system clock cannot hold (before
// 1970, or past its nanosecond range in 2262) is shown as it is stored.
std::string created_text(std::span<const StoredValue> row) {
  using namespace std::chrono;
  constexpr std::int64_t max_seconds =
      duration_cast<seconds>(system_clock::duration::max()).count();
  const StoredValue* value = column(row, "created_at");
  if (value && value->type == StoredValue::Type::Integer && value->integer >= 0 &&
      value->integer < max_seconds)
    return now_text(system_clock::time_point(seconds(value->integer)));
  return value ? text_of(*value) : std::string();
}

// COLUMNS first, as other tools do; then the terminal's own width. Output to
// a pipe keeps whole lines.
std::optional<std::size_t> output_width() {
  if (const char* columns = std::getenv("COLUMNS")) {
    const std::string_view text = columns;
    std::size_t width = 0;
    auto [last, ec] = std::from_chars(text.data(), text.data() + text.size(), width);
    if (ec == std::errc() && last == text.data() + text.size() && width > 0) return width;
  }
  return stdout_terminal_columns();
}

std::int64_t integer_of(std::span<const StoredValue> row, std::string_view name) {
  const StoredValue* value = column(row, name);
  return value && value->type == StoredValue::Type::Integer ? value->integer : 0;
}

// Where a row stands, as the agent side judges it (a spool of an older
// layout reads its missing columns as 0).
std::string_view state_of(std::span<const StoredValue> row, std::int64_t now) {
  const std::int64_t ttl = integer_of(row, "ttl_seconds");
  if (integer_of(row, "delivered") != 0) return "delivered";
  if (ttl > 0 && integer_of(row, "created_at") <= now - ttl) return "expired";
  if (integer_of(row, "deferred") != 0) return "deferred";
  return "pending";
}

// The widest a sender is shown in a listing; the rest is cut.
constexpr std::size_t SENDER_COLUMNS = 24;
constexpr std::size_t STATE_COLUMNS = 9;     // "delivered"
constexpr std::size_t CREATED_COLUMNS = 20;  // RFC 3339

// A time to live in its largest exact unit ("90s", "5m", "36h", "7d"), "-"
// for none.
std::string ttl_text(std::int64_t seconds) {
  if (seconds <= 0) return "-";
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + "d";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds) + "s";
}

std::string sender_text(std::span<const StoredValue> row) {
  const std::string sender = text_of(row, "from_id");
  return sender.empty() ? "(none)" : cut_to_width(displayable(sender), SENDER_COLUMNS);
}

// The widths of a listing's columns that vary, as wide as their widest
// value: the header's words at least.
struct SpoolColumns {
  std::size_t rows = 0;
  std::size_t id = 2;
  std::size_t from = 4;
  std::size_t ttl = 3;
  void fit(std::span<const StoredValue> row) {
    ++rows;
    id = std::max(id, text_of(row, "id").size());
    from = std::max(from, display_width(sender_text(row)));
    ttl = std::max(ttl, ttl_text(integer_of(row, "ttl_seconds")).size());
  }
};

// One listing line: the columns, then the body's first line with a marker
// of the lines that follow, cut with "…" to `width` columns. The marker
// stays when the body's text is what is cut.
std::string text_line(std::string_view id, std::string_view state, std::string_view sender,
                      std::string_view created, std::string_view ttl, std::string_view body,
                      const SpoolColumns& columns, std::optional<std::size_t> width) {
  std::string line = std::string(columns.id - std::min(columns.id, id.size()), ' ') +
                     std::string(id) + "  " + pad_to(state, STATE_COLUMNS) + "  " +
                     pad_to(sender, columns.from) + "  " + pad_to(created, CREATED_COLUMNS) +
                     "  " + pad_to(ttl, columns.ttl) + "  ";
  std::size_t more = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  if (more > 0 && body.ends_with('\n')) --more;  // a last line feed ends the last line
  const std::string first = displayable(body.substr(0, body.find('\n')));
  const std::string marker =
      more == 0 ? "" : " [+" + std::to_string(more) + (more == 1 ? " line]" : " lines]");
  const std::size_t used = display_width(line);
  if (!width || used + display_width(first) + display_width(marker) <= *width)
    return line + first + marker;
  if (*width > used + display_width(marker) + 1)
    return line + cut_to_width(first, *width - used - display_width(marker)) + marker;
  return cut_to_width(line + first + marker, *width);
}

std::string text_line(std::span<const StoredValue> row, const SpoolColumns& columns,
                      std::optional<std::size_t> width, std::int64_t now) {
  return text_line(text_of(row, "id"), state_of(row, now), sender_text(row), created_text(row),
                   ttl_text(integer_of(row, "ttl_seconds")), text_of(row, "body"), columns, width);
}

// One row as the Message object, with what the spool alone knows of it.
std::string json_line(std::span<const StoredValue> row, std::int64_t now) {
  const std::string from = text_of(row, "from_id");
  const std::string body = text_of(row, "body");
  return message_json({.id = integer_of(row, "id"),
                       .from = from,
                       .body = body,
                       .created_at = integer_of(row, "created_at"),
                       .ttl_seconds = integer_of(row, "ttl_seconds"),
                       .delivered = integer_of(row, "delivered") != 0,
                       .deferred = integer_of(row, "deferred") != 0,
                       .state = state_of(row, now)}) +
         '\n';
}

int spool_command(const Options& o) {
  std::optional<fs::path> perch = checked_perch(o.owl, Home::Look);
  if (!perch) return USAGE_ERROR;
  const std::optional<std::size_t> width = o.json ? std::nullopt : output_width();
  const std::int64_t now = unix_now();
  // The columns are aligned to their widest value: a first pass measures
  // them, so that the rows need not be held.
  SpoolColumns columns;
  if (!o.json) {
    auto measured = list_spool(*perch, o.limit, [&](std::span<const StoredValue> row) {
      columns.fit(row);
      return true;
    });
    if (!measured)
      return report(FAILURE, "cannot read " + shown(*perch / "spool.db") + ": " +
                                 to_string(measured.error()));
    if (columns.rows == 0) return 0;
    std::cout << text_line("ID", "STATE", "FROM", "CREATED", "TTL", "BODY", columns, width) << '\n';
  }
  std::string out;
  auto print = [&](std::span<const StoredValue> row) {
    if (o.json)
      out += json_line(row, now);
    else
      out += text_line(row, columns, width, now) + '\n';
    // Whole rows in large writes: a listing of a million rows is not a
    // million writes, nor held whole.
    if (out.size() >= (1u << 16)) {
      std::cout << out;
      out.clear();
    }
    return static_cast<bool>(std::cout);
  };
  auto listed = list_spool(*perch, o.limit, print);
  std::cout << out;
  if (!listed)
    return report(FAILURE, "cannot read " + shown(*perch / "spool.db") + ": " +
                               to_string(listed.error()));
  return 0;
}

// ---------------------------------------------------------------------------
// recv, listen, purge

// One message as recv and listen print it: a block of "from: <sender>",
// the body and an empty line, or with --json one object a line.
struct Shown {
  std::string_view from_id;
  std::string_view body;
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  bool live = false;
  bool unverified = false;  // kept apart: its sender had closed before it could be told
  std::int64_t ttl_seconds = 0;
};

// Prints and flushes one message for whoever reads a pipe. Returns false
// when standard output fails.
// A stop gives up on an output that takes nothing (write_stdout), so that a
// reader that stopped reading cannot keep qel from ending.
bool print_message(const Shown& m, bool json, bool terminal) {
  std::string text;
  if (json) {
    MessageFields fields{.id = m.id,
                         .from = m.from_id,
                         .body = m.body,
                         .created_at = m.created_at,
                         .ttl_seconds = m.ttl_seconds};
    if (m.unverified)
      fields.unverified = true;
    else
      fields.live = m.live;
    text = message_json(fields) + '\n';
  } else {
    auto show = [terminal](std::string_view part) {
      return terminal ? displayable(part, true) : std::string(part);
    };
    text = "from: " + (m.from_id.empty() ? std::string("(none)") : show(m.from_id)) +
           (m.unverified ? " (unverified: its sender closed before it could be told)" : "") +
           '\n' + show(m.body) + "\n\n";
  }
  return write_stdout(text);
}

std::optional<SocketAddress> checked_address(const Options& o) {
  const std::optional<SocketAddress> address = parse_socket_address(o.address);
  if (!address) {
    usage("--address takes a numeric address and port such as 127.0.0.1:0 or [::1]:0, not '" +
          displayable(o.address) + "'");
    return std::nullopt;
  }
  if (!o.allow_non_loopback && !is_loopback(*address)) {
    usage(displayable(o.address) +
          " is not a loopback address; add --allow-non-loopback to take messages from the network");
    return std::nullopt;
  }
  return address;
}

// Listens as `o.owl` and serves frames with `serve` until a stop signal:
// opens the receiver, registers its address, removes the row at the end
// while it is still ours. The handlers given to `serve` keep the row in step
// with the receiver, which stops listening while it cannot store.
int receive_as(const Options& o, const SocketAddress& address,
               const std::function<int(ReceiverSocket&, ReceiveHandlers)>& serve) {
  const std::string owl = displayable(o.owl);
  const fs::path owlery = owlery_dir();
  const std::uint32_t self = own_pid();
  catch_stop_signals();  // before the row exists, so that no signal leaves it behind
  auto receiver = open_receiver(address);
  if (!receiver)
    return report(FAILURE, "cannot listen on " + o.address + ": " + describe_error(receiver.error()));
  auto bound = receiver_address(**receiver);
  if (!bound)
    return report(FAILURE, "cannot read the address the listener is bound to: " +
                               describe_error(bound.error()));
  auto registered = [&](const std::string& at) {
    const std::string started = now_text(std::chrono::system_clock::now());
    auto done = register_owl(o.owl, at, self, started, owlery);
    if (done) return true;
    if (const auto* held = std::get_if<OwlHeld>(&done.error()))
      say(owl + " is already registered by the running process " +
          std::to_string(held->holder_pid) + " at " + displayable(held->holder_address));
    else
      say("cannot register " + owl + ": " + to_string(std::get<DbError>(done.error())));
    return false;
  };
  // The address the row names, while there is one.
  std::optional<std::string> row = *bound;
  auto unregistered = [&] {
    if (!row) return true;
    auto removed = unregister_owl(o.owl, *row, self, owlery);
    if (!removed)
      say("cannot remove the registry row of " + owl + ": " + to_string(removed.error()));
    row.reset();
    return static_cast<bool>(removed);
  };
  if (!registered(*bound)) return FAILURE;
  std::cerr << "listening on " << *bound << " as " << owl << "; stop with Ctrl-C" << std::endl;
  ReceiveHandlers handlers;
  handlers.on_notice = [](std::string_view notice) { say(notice); };
  handlers.should_stop = [] { return stop_requested(); };
  handlers.on_listening = [&](std::optional<std::string_view> at) {
    if (!at) return unregistered();
    if (!registered(std::string(*at))) return false;
    row = std::string(*at);
    return true;
  };
  bool kept_row = false;  // its removal at the stop failed
  handlers.on_stopping = [&] { kept_row = !unregistered(); };
  int status = serve(**receiver, std::move(handlers));
  if (!unregistered() || kept_row) status = FAILURE;
  stop_handled();
  return status;
}

// "process 1234", or "another process" when the lock file does not say.
std::string holder_text(const ReaderBusy& busy) {
  return busy.holder_pid != 0 ? "process " + std::to_string(busy.holder_pid)
                              : std::string("another process");
}

// What ended a reading recv: the message, and the status.
int reading_failed(const Options& o, const ReadError& error) {
  const std::string owl = displayable(o.owl);
  if (const auto* busy = std::get_if<ReaderBusy>(&error))
    return report(FAILURE, owl + " is still being read by " + holder_text(*busy) + " after " +
                               std::to_string(READER_LOCK_WAIT.count() / 1000) + " s");
  if (const auto* held = std::get_if<OwlHeld>(&error))
    return report(FAILURE, owl + " is already registered by the running process " +
                               std::to_string(held->holder_pid) + " at " +
                               displayable(held->holder_address));
  if (std::holds_alternative<OutputFailed>(error))
    return stop_requested() ? 0 : report(FAILURE, "cannot write to standard output");
  return report(FAILURE, displayable(std::get<ReadFailure>(error).message));
}

// A reader that has to wait for another says so at once: each read is
// tried first without waiting, and when `tried` found the lock held, this
// says whose it is and returns true for the read that waits.
template <typename T>
bool said_busy(const Options& o, const std::expected<T, ReadError>& tried) {
  if (tried || !std::holds_alternative<ReaderBusy>(tried.error())) return false;
  say(displayable(o.owl) + " is being read by " + holder_text(std::get<ReaderBusy>(tried.error())) +
      "; waiting up to " + std::to_string(READER_LOCK_WAIT.count() / 1000) + " s for it");
  return true;
}

// recv --unverified: the frames kept apart, printed and taken in, or dropped.
int unverified_command(const Options& o, const fs::path& perch) {
  constexpr std::chrono::milliseconds NO_WAIT{0};
  if (o.drop) {
    auto dropped = drop_unverified(perch, NO_WAIT);
    if (said_busy(o, dropped)) dropped = drop_unverified(perch);
    if (!dropped) return reading_failed(o, dropped.error());
    std::cout << "dropped " << *dropped << (*dropped == 1 ? " frame" : " frames") << '\n';
    return 0;
  }
  const bool terminal = stdout_is_terminal();
  auto print = [&](const UnverifiedFrame& f) {
    return print_message({f.from_id, f.body, f.id, f.received_at, false, true}, o.json, terminal);
  };
  auto taken = take_unverified(perch, o.limit, print, NO_WAIT);
  if (said_busy(o, taken)) taken = take_unverified(perch, o.limit, print);
  return taken ? 0 : reading_failed(o, taken.error());
}

int recv_command(const Options& o) {
  if (o.follow && !checked_address(o)) return USAGE_ERROR;
  std::optional<fs::path> perch = checked_perch(o.owl, o.unverified ? Home::Look : Home::Create);
  if (!perch) return USAGE_ERROR;
  // recv reads and marks the perch's spool: the way there is checked first,
  // as the commands that look check it (send's delivery checks its own).
  if (!o.unverified) check_perch_path(*perch);
  if (o.unverified) return unverified_command(o, *perch);
  const bool terminal = stdout_is_terminal();
  auto show = [&](const SpooledMessage& m, bool live) {
    return print_message({m.from_id, m.body, m.id, m.created_at, live, false, m.ttl_seconds},
                         o.json, terminal);
  };
  if (!o.follow) {
    auto shown = show_pending(*perch, o.limit, show, std::chrono::milliseconds(0));
    if (said_busy(o, shown)) shown = show_pending(*perch, o.limit, show);
    return shown ? 0 : reading_failed(o, shown.error());
  }
  // The library stores each frame in the spool before it shows it; this
  // thread prints what the spool holds, so that a full output pipe never
  // stops the reading and a crash loses nothing that was read.
  catch_stop_signals();  // before the row exists, so that no signal leaves it behind
  FollowHandlers handlers;
  handlers.show = show;
  handlers.on_listening = [&](std::string_view address) {
    std::cerr << "listening on " << address << " as " << displayable(o.owl)
              << "; stop with Ctrl-C" << std::endl;
  };
  handlers.on_notice = [](std::string_view notice) { say(displayable(notice)); };
  handlers.should_stop = [] { return stop_requested(); };
  FollowOptions options{.owlery = owlery_dir(),
                        .address = o.address,
                        .pid = own_pid(),
                        .started = now_text(std::chrono::system_clock::now()),
                        .limit = o.limit,
                        .lock_wait = std::chrono::milliseconds(0)};
  auto followed = follow_owl(o.owl, *perch, options, handlers);
  if (said_busy(o, followed)) {
    options.lock_wait = READER_LOCK_WAIT;
    followed = follow_owl(o.owl, *perch, options, handlers);
  }
  int status = followed ? (followed->failed_passes > 0 ? FAILURE : 0)
                        : reading_failed(o, followed.error());
  stop_handled();
  return status;
}

// listen: frames printed as they arrive and stored nowhere.
int listen_command(const Options& o) {
  const std::optional<SocketAddress> address = checked_address(o);
  if (!address) return USAGE_ERROR;
  if (!checked_perch(o.owl)) return USAGE_ERROR;
  return receive_as(o, *address, [&](ReceiverSocket& receiver, ReceiveHandlers handlers) {
    const bool terminal = stdout_is_terminal();
    bool output_failed = false;
    handlers.on_message = [&](const FramedMessage& message, std::optional<std::int64_t>) {
      output_failed = !print_message({message.from_id, message.body}, false, terminal);
      return !output_failed;
    };
    // Stored nowhere, so shown, marked for the user to judge.
    handlers.on_unverified = [&](const FramedMessage& message) {
      output_failed = !print_message(
          {.from_id = message.from_id, .body = message.body, .unverified = true}, false, terminal);
      return !output_failed;
    };
    auto served = serve_frames(receiver, {}, handlers);
    if (!served) return report(FAILURE, displayable(to_string(served.error())));
    if (output_failed && !stop_requested()) return report(FAILURE, "cannot write to standard output");
    return 0;
  });
}

int purge_command(const Options& o) {
  const std::optional<std::int64_t> age = checked_duration("--older-than", o.older_than);
  if (!age) return USAGE_ERROR;
  std::optional<fs::path> perch = checked_perch(o.owl, Home::Look);
  if (!perch) return USAGE_ERROR;
  auto purged = purge_spool(*perch, *age);
  if (!purged)
    return report(FAILURE, "cannot purge " + shown(*perch / "spool.db") + ": " +
                               to_string(purged.error()));
  std::cout << "deleted " << *purged << (*purged == 1 ? " message" : " messages") << '\n';
  return 0;
}

// ---------------------------------------------------------------------------

constexpr std::size_t HELP_COLUMNS = 80;
constexpr std::size_t HELP_NAME_COLUMNS = 26;

// CLI11's layout with every text wrapped at 80 columns. A command's
// description is a summary paragraph, then the rest after an empty line;
// the list of commands shows the summary alone.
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
    CLI::detail::format_help(out, sub->get_name(), wrap(text.substr(0, text.find("\n\n")), summary_columns()),
                             HELP_NAME_COLUMNS);
    return out.str();
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return wrap(option->get_description(), summary_columns());
  }

 private:
  static std::size_t summary_columns() { return HELP_COLUMNS - HELP_NAME_COLUMNS; }
};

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

// The top level's footer: the environment, the exit codes and examples.
std::string top_footer() {
  std::string out;
  auto section = [&](std::string_view title, std::span<const HelpEntry> entries,
                     std::size_t term_columns) {
    out += std::string(title) + ":\n";
    for (const HelpEntry& e : entries) {
      std::string text = wrap(e.text, HELP_COLUMNS - 2 - term_columns);
      for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 1)
        text.insert(at + 1, std::string(2 + term_columns, ' '));
      out += "  " + pad_to(e.term, term_columns) + text + "\n";
    }
    out += "\n";
  };
  section("Environment", ENVIRONMENT, HELP_NAME_COLUMNS - 2);
  section("Exit status", EXIT_STATUS, HELP_NAME_COLUMNS - 2);
  section("Examples", EXAMPLES, 34);
  return out + "'qel help COMMAND' or 'qel COMMAND --help' explains each command.";
}

// Writes the completions and the manual page into `dir`: qel.bash, _qel,
// qel.fish and qel.1.
int generate_command(const CLI::App& app, const fs::path& dir) {
  const ManualSections sections{version(), ENVIRONMENT, EXIT_STATUS, EXAMPLES, manual_date()};
  const std::pair<const char*, std::string> files[] = {
      {"qel.bash", bash_completion(app)},
      {"_qel", zsh_completion(app)},
      {"qel.fish", fish_completion(app)},
      {"qel.1", man_page(app, sections)},
  };
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& [name, text] : files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return report(FAILURE, "cannot write " + shown(dir / name));
  }
  return 0;
}

// The visible commands under `app`, for a suggestion.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* c : app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); }))
    names.push_back(c->get_name());
  return names;
}

// " Did you mean 'send'?" when a name lies within two edits of `word`.
std::string suggestion(std::string_view word, const std::vector<std::string>& names) {
  const std::string near = nearest_word(word, names);
  return near.empty() ? std::string() : ": did you mean '" + near + "'?";
}

// `word` (with its '=VALUE' left out) named as an option `command` lacks,
// with the nearest one it has.
std::string unknown_option(const CLI::App& command, std::string_view word) {
  if (word.find_first_not_of('-') < word.find('=')) word = word.substr(0, word.find('='));
  std::vector<std::string> bare;  // without their dashes, so that "-x" suggests no "-v"
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) bare.push_back(name);
    for (const std::string& name : option->get_snames()) bare.push_back(name);
  }
  const std::size_t dashes = std::min<std::size_t>(word.find_first_not_of('-'), word.size());
  std::string near = nearest_word(word.substr(dashes), bare);
  if (!near.empty()) near = ": did you mean '" + std::string(near.size() == 1 ? "-" : "--") + near + "'?";
  return "unknown option '" + displayable(word) + "'" + near;
}

// The innermost command that the command line names, and its words after
// "qel" in `path` ("sync remind-later").
const CLI::App* parsed_command(const CLI::App& top, std::string& path) {
  const CLI::App* command = &top;
  for (std::vector<CLI::App*> subs; !(subs = command->get_subcommands()).empty();) {
    command = subs.back();
    path += (path.empty() ? "" : " ") + command->get_name();
  }
  return command;
}

// CLI11's error as a usage error: what is wrong, naming the option and the
// value, the nearest command or option when a name was mistyped, and the
// help of the command that was being parsed ("sync remind-later").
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
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.find(" required ") != std::string::npos &&
             what.ends_with(" missing")) {
    // "--from: 1 required TEXT missing"
    const std::string kind = after(" required ").substr(0, after(" required ").size() - 8);
    text = before(": ") + " needs a value" + (kind == "TEXT" || kind.empty() ? "" : " (" + kind + ")");
  } else if (dynamic_cast<const CLI::ConversionError*>(&e) && what.starts_with("Could not convert: ")) {
    // "Could not convert: --limit = abc"
    const std::string named = after("Could not convert: ");
    const std::string name = named.substr(0, named.find(" = "));
    const CLI::Option* option = command->get_option_no_throw(name);
    text = name + (option && option->get_expected_max() == 0 ? " takes no value" : ": expected a number") +
           ", got '" + displayable(named.substr(std::min(named.size(), named.find(" = ") + 3))) + "'";
  } else if (dynamic_cast<const CLI::ValidationError*>(&e) && what.find(" not in {") != std::string::npos) {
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

// The commands a line may name that run() can define alone. "help" and
// "__generate" are not among them: they need every command.
constexpr std::string_view COMMAND_NAMES[] = {
    "sync-offer", "send", "spool", "perch", "home", "status", "version", "recv",
    "listen",     "purge", "mcp",  "hook",  "sync", "setup",  "__owls"};

int run(int argc, char** argv) {
  CLI::App app{"qel: messages for AI coding agents. Send to an owl, receive as one, see what "
               "waits in its spool.",
               "qel"};
  app.formatter(std::make_shared<WrappingFormatter>());
  // Set before the subcommands are made: they copy it.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return parse_error_text(*failed, e);
  });
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text, "print the version of qel and of SQLite");
  Options o;
  const char* owl_help = "the owl id, which names its perch";
  // Digits only, checked before CLI11 converts them, so that "abc" and "-1"
  // are told as what --limit takes.
  const auto limit_check = CLI::Validator(
      [](const std::string& n) {
        return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : "expected a number, 0 or more, got '" + displayable(n) + "'";
      },
      "");

  // A line that names a command defines that one alone, options and all:
  // defining every command costs a short run more than all its other work
  // (most of the instructions of `qel home`). Any other line, and help for
  // the whole, gets every one.
  const std::string_view named = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  const bool every = std::find(std::begin(COMMAND_NAMES), std::end(COMMAND_NAMES), named) ==
                     std::end(COMMAND_NAMES);
  auto defines = [&](std::string_view name) { return every || name == named; };

  CLI::App* sync_offer = nullptr;
  if (defines("sync-offer")) {
    sync_offer = app.add_subcommand(
        "sync-offer",
        "Offer cross-machine context sync to OWL, when the sync state and gh allow it.\n\n"
        "Prints Delivered (status 0) or NotDelivered (status 1).");
    sync_offer->add_option("OWL", o.owl, owl_help)->required();
  }

  CLI::Option* body = nullptr;
  CLI::App* send = nullptr;
  if (defines("send")) {
    send = app.add_subcommand(
        "send",
        "Deliver a message to OWL: over TCP when it is listening, else into its spool.\n\n"
        "Status 1 when the message could be neither, 2 for an invalid owl id. Prints nothing "
        "unless asked with -v or --json.\n\n"
        "A body given as BODY is visible to every account on this machine (in the process "
        "list) while the command runs: pass it on standard input or with --body-file.");
    send->add_option("OWL", o.owl, owl_help)->required();
    body = send->add_option("BODY", o.body,
                            "the message, seen by other accounts while qel runs; "
                            "read from standard input when absent");
    send->add_option("--body-file", o.body_file, "read the message from the file PATH")
        ->type_name("PATH")
        ->excludes(body);
    send->add_option("--from", o.from, "the sender's id (default: none)");
    send->add_option("--ttl", o.ttl,
                     "when spooled, the message expires after DURATION: 90 (seconds), 30s, 5m, "
                     "2h or 7d (default 0: never)")
        ->type_name("DURATION");
    send->add_flag("--no-create", o.no_create,
                   "refuse, with status 1, an owl that has no perch yet and no receiver, "
                   "instead of making its perch (a mistyped id makes a new owl)");
    send->add_flag("-v,--verbose", o.verbose,
                   "say on standard error where the message went: \"delivered to OWL at "
                   "ADDRESS\" or \"spooled for OWL as message ID\"");
    send->add_flag("--json", o.json,
                   "print where the message went as one JSON object: {\"route\":\"live\","
                   "\"id\":null,\"address\":...} or {\"route\":\"spool\",\"id\":...,"
                   "\"address\":null}");
  }

  CLI::App* spool = nullptr;
  if (defines("spool")) {
    spool = app.add_subcommand(
        "spool",
        "List the messages in OWL's spool, newest last, whatever their state.\n\n"
        "A header, then a line a message in aligned columns: id, state (pending, delivered, "
        "deferred or expired), sender, time, time to live (- for none) and the first line of "
        "the body, marked [+N lines] when more follow; a line wider than the terminal is cut, "
        "ending in an ellipsis. Prints nothing when there is no spool, and creates "
        "nothing.");
    spool->add_option("OWL", o.owl, owl_help)->required();
    spool->add_flag("--json", o.json,
                    "print each message in full, one JSON object a line: id, from, body, "
                    "created_at, created_at_epoch, ttl_seconds, expires_at, delivered, deferred "
                    "and state");
    spool->add_option("-n,--limit", o.limit, "show only the newest N messages")
        ->type_name("N")
        ->check(limit_check);
  }

  CLI::App* perch = nullptr;
  if (defines("perch")) {
    perch = app.add_subcommand("perch", "Print the perch directory of OWL, creating nothing.");
    perch->add_option("OWL", o.owl, owl_help)->required();
  }

  CLI::App* home = nullptr;
  if (defines("home")) {
    home = app.add_subcommand(
        "home", "Print the qel home, then the owlery, one a line, creating nothing.");
  }

  CLI::App* status = nullptr;
  if (defines("status")) {
    status = app.add_subcommand(
        "status",
        "Show the home at a glance: every owl, what waits for it, who listens.\n\n"
        "Prints the home, the owlery and the sync state, then every owl with a perch (nested "
        "ones under their parent) with its pending messages, the age of the oldest, and its "
        "receiver: none, live (its process runs and its address accepts) or stale (a "
        "registration left behind), then a line for each owl with frames kept apart (see qel "
        "recv --unverified). Writes nothing.");
    status->add_flag("--json", o.json, "print one JSON object");
  }

  CLI::App* version_command = nullptr;
  if (defines("version")) {
    version_command =
        app.add_subcommand("version", "Print the version of qel and of SQLite, as --version does.");
  }
  if (defines("help")) {
    app.add_subcommand("help", "Explain qel, or COMMAND, as --help does.")
        ->add_option("COMMAND", "the command to explain");
  }

  auto listening_options = [&](CLI::App* command, CLI::Option* needed) {
    CLI::Option* address =
        command->add_option("--address", o.address, "numeric address and port to bind; port 0 picks one")
            ->capture_default_str();
    CLI::Option* allow = command->add_flag("--allow-non-loopback", o.allow_non_loopback,
                                           "allow an address other machines can reach");
    if (needed) {
      address->needs(needed);
      allow->needs(needed);
    }
  };

  CLI::App* recv = nullptr;
  if (defines("recv")) {
    recv = app.add_subcommand(
        "recv",
        "Print the messages pending for OWL, oldest first; with --follow, go on receiving.\n\n"
        "Each message is marked delivered once its output is written and flushed: delivery is "
        "at least once (a message may show twice only after a crash) and never silently "
        "dropped. Written into a pipe counts as shown: `qel recv OWL | head -1` marks every "
        "message written before head exits, so to take a few use --limit. One process reads an "
        "owl at a time: another says at once which process reads and waits up to 5 s for it, "
        "then fails. With --follow, listen as OWL first: "
        "register the bound address, then print what is pending and store each message "
        "received in the spool before printing it, until SIGINT, SIGTERM or SIGHUP, then remove "
        "the registration.\n\n"
        "A frame whose sender closed its connection before qel could tell which account it "
        "was is not made a message: it may be another account's. recv --follow and qel mcp "
        "keep it apart, and say so; qel status counts it. With --unverified, print those "
        "frames, marked unverified, and move them into the spool as delivered, or delete them "
        "with --drop.");
    recv->add_option("OWL", o.owl, owl_help)->required();
    CLI::Option* follow_flag =
        recv->add_flag("-f,--follow", o.follow, "go on printing messages as they arrive");
    recv->add_flag("--json", o.json,
                   "one JSON object a line: id, from, body, created_at, created_at_epoch, "
                   "ttl_seconds, expires_at, and live (received while following, not taken from "
                   "the spool) or, with --unverified, unverified");
    recv->add_option("-n,--limit", o.limit, "print at most N of the pending messages")
        ->type_name("N")
        ->check(limit_check);
    listening_options(recv, follow_flag);
    CLI::Option* unverified_flag =
        recv->add_flag("--unverified", o.unverified,
                       "print the frames kept apart because their sender closed before it could "
                       "be told, and move them into the spool as delivered")
            ->excludes(follow_flag);
    recv->add_flag("--drop", o.drop, "with --unverified: delete them unread, printing how many")
        ->needs(unverified_flag);
  }

  CLI::App* listen = nullptr;
  if (defines("listen")) {
    listen = app.add_subcommand(
        "listen",
        "Listen as OWL and print each message as it arrives, storing nothing.\n\n"
        "Registers the bound address and prints each message received until SIGINT, SIGTERM "
        "or SIGHUP, then removes the registration. What is received is not stored: a message "
        "read but not yet printed is lost if qel is killed (recv --follow stores it first). A "
        "frame whose sender closed before qel could tell which account it was is printed "
        "marked unverified: it may be another account's.");
    listen->add_option("OWL", o.owl, owl_help)->required();
    listening_options(listen, nullptr);
  }

  CLI::App* purge = nullptr;
  if (defines("purge")) {
    purge = app.add_subcommand(
        "purge",
        "Delete the delivered and expired messages of OWL's spool older than DURATION.\n\n"
        "Pending and deferred ones stay. Prints how many were deleted.");
    purge->add_option("OWL", o.owl, owl_help)->required();
    purge->add_option("--older-than", o.older_than, "an age: 90 (seconds), 30s, 5m, 2h or 7d")
        ->type_name("DURATION")
        ->required();
  }

  std::string mcp_owl;
  CLI::App* mcp = defines("mcp") ? add_mcp_subcommand(app, mcp_owl) : nullptr;
  HookOptions hook_options;
  CLI::App* hook = defines("hook") ? add_hook_subcommand(app, hook_options) : nullptr;
  SyncCommandLine sync_line;
  CLI::App* sync = defines("sync") ? add_sync_subcommand(app, sync_line) : nullptr;
  SetupCommandLine setup_line;
  CLI::App* setup = defines("setup") ? add_setup_subcommand(app, setup_line) : nullptr;

  // Written at build time into the package (hidden from the help).
  std::string generate_dir;
  CLI::App* generate = nullptr;
  if (defines("__generate")) {
    generate = app.add_subcommand("__generate", "Write the completions and qel(1) into DIR.");
    generate->group("");
    generate->add_option("DIR", generate_dir)->required();
  }
  // The completions' list of owl ids, one a line; creates nothing.
  CLI::App* owls = nullptr;
  if (defines("__owls")) {
    owls = app.add_subcommand("__owls", "Print the owl ids of the owlery.");
    owls->group("");
  }

  // After the subcommands, which would copy it; only the whole help shows it.
  if (every) app.footer(top_footer());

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
    std::cerr << usage_error("unknown command '" + displayable(first) + "'" +
                                 suggestion(first, command_names(app)),
                             "");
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
  parsed_command(app, usage_command);
  auto ran = [](const CLI::App* command) { return command && command->parsed(); };
  if (ran(sync_offer)) return sync_offer_command(o);
  if (ran(send)) return send_command(o, body->count() > 0);
  if (ran(spool)) return spool_command(o);
  if (ran(perch)) return perch_command(o);
  if (ran(home)) return home_command();
  if (ran(status)) return status_command(o);
  if (ran(version_command)) {
    std::cout << version_text() << '\n';
    return 0;
  }
  if (ran(recv)) return recv_command(o);
  if (ran(purge)) return purge_command(o);
  if (ran(mcp))
    return mcp_command(mcp->count("--owl") ? std::optional(mcp_owl) : std::nullopt);
  if (ran(hook)) return hook_command(hook_options, *hook);
  if (ran(sync)) return sync_command(sync_line, checked_duration);
  if (ran(setup)) return setup_command(setup_line);
  if (ran(listen)) return listen_command(o);
  if (ran(generate)) return generate_command(app, generate_dir);
  if (ran(owls)) {
    for (const std::string& id : owl_ids(owlery_path())) std::cout << id << '\n';
    return 0;
  }
  std::cout << app.help();  // "qel help" alone
  return 0;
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
