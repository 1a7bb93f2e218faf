// qel: the library's calls on the command line. Each subcommand is a thin
// layer over one of them; every error reaches standard error as "qel: ...".

#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/db.h"
#include "console.h"
#include "listener.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "qel/delivery.h"
#include "qel/error.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/sync_offer.h"
#include "util/utf8.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

constexpr int FAILURE = 1;
// A command line that cannot be acted on: a bad option or an invalid owl id.
constexpr int USAGE_ERROR = 2;

// Frames longer than this are refused and their connection closed. Peers are
// local but unchecked, and a frame is held whole in memory until it is shown.
constexpr std::uint32_t MAX_FRAME_PAYLOAD = 64u << 20;

struct Options {
  std::string owl;
  std::string from;
  std::string body;
  bool json = false;
  std::int64_t limit = -1;  // every row
  std::string address = "127.0.0.1:0";
  bool allow_non_loopback = false;
};

void say(std::string_view message) { std::cerr << "qel: " << message << '\n'; }

int report(int status, std::string_view message) {
  say(message);
  return status;
}

// `text` made safe for a terminal: invalid UTF-8 and control characters
// (C0, DEL, C1; line feeds and tabs are kept when `keep_lines`) become '?',
// so that bytes from a peer cannot drive the terminal.
std::string displayable(std::string_view text, bool keep_lines = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view unit = text.substr(i, length);
    if (!is_valid_utf8(unit)) {
      out += '?';
      ++i;
      continue;
    }
    const bool c1 = lead == 0xC2 && static_cast<unsigned char>(unit[1]) < 0xA0;
    const bool control = lead < 0x20 || lead == 0x7F || c1;
    const bool kept = keep_lines && (lead == '\n' || lead == '\t');
    if (control && !kept)
      out += '?';
    else
      out += unit;
    i += length;
  }
  return out;
}

// The first `columns` characters of the valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t columns) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == columns)
      return text.substr(0, i);
  }
  return text;
}

std::string shown(const fs::path& path) { return displayable(path.string()); }

// The perch of `owl`, or nullopt after saying why. An invalid id creates
// nothing: perch_dir checks the name (and a nested perch's parent) before it
// touches the disk.
std::optional<fs::path> checked_perch(const std::string& owl) {
  std::optional<fs::path> dir = perch_dir(owl);
  if (!dir) say("not a valid owl id: \"" + displayable(owl) + "\"");
  return dir;
}

// ---------------------------------------------------------------------------
// sync-offer, send, perch, home

int sync_offer_command(const Options& o) {
  // A bad id is a usage error, not an offer that could not be delivered.
  if (!checked_perch(o.owl)) return USAGE_ERROR;
  const RenderOutcome outcome = render_sync_prompt(o.owl);
  std::cout << to_string(outcome) << '\n';
  return outcome == RenderOutcome::Delivered ? 0 : FAILURE;
}

std::string read_stdin() {
  std::string bytes;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) bytes.append(chunk, n);
  if (std::ferror(stdin)) throw std::runtime_error("cannot read standard input");
  return bytes;
}

int send_command(const Options& o, bool body_given) {
  // A receiver takes the sender from the frame's first line; a line feed in
  // it would move the rest into the body.
  if (o.from.find('\n') != std::string::npos)
    return report(USAGE_ERROR, "--from must not contain a line feed");
  if (!checked_perch(o.owl)) return USAGE_ERROR;
  const std::string body = body_given ? o.body : read_stdin();
  auto delivered = try_deliver_message(o.owl, o.from, body);
  if (!delivered)
    return report(FAILURE, "message not delivered to " + displayable(o.owl) + ": " +
                               displayable(to_string(delivered.error())));
  return 0;
}

int perch_command(const Options& o) {
  std::optional<fs::path> dir = checked_perch(o.owl);
  if (!dir) return USAGE_ERROR;
  std::cout << dir->string() << '\n';
  return 0;
}

int home_command() {
  const fs::path home = qel_home_dir();
  const fs::path owlery = owlery_dir();
  std::cout << home.string() << '\n' << owlery.string() << '\n';
  return 0;
}

// ---------------------------------------------------------------------------
// spool

// The innermost query picks the newest rows; the outer one lists them oldest
// first. A negative limit is SQLite's "no limit".
constexpr const char* TEXT_ROWS_SQL =
    "SELECT id, from_id, created_at, body FROM "
    "(SELECT * FROM messages ORDER BY id DESC LIMIT ?1) ORDER BY id";
// Every column by name, so that older spools without delivered and deferred
// show what they have.
constexpr const char* JSON_ROWS_SQL =
    "SELECT * FROM (SELECT * FROM messages ORDER BY id DESC LIMIT ?1) ORDER BY id";

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// created_at as RFC 3339 text. A value the system clock cannot hold (before
// 1970, or past its nanosecond range in 2262) is shown as it is stored.
std::string created_text(sqlite3_stmt* stmt, int column) {
  using namespace std::chrono;
  constexpr std::int64_t max_seconds =
      duration_cast<seconds>(system_clock::duration::max()).count();
  if (sqlite3_column_type(stmt, column) == SQLITE_INTEGER) {
    const std::int64_t value = sqlite3_column_int64(stmt, column);
    if (value >= 0 && value < max_seconds)
      return now_text(system_clock::time_point(seconds(value)));
  }
  return column_text(stmt, column);
}

// COLUMNS first, as other tools do; then the terminal's own width. Output to
// a pipe keeps whole lines.
std::optional<std::size_t> output_width() {
  const EnvValue columns = read_env("COLUMNS");
  if (columns.kind == EnvValue::Kind::Present) {
    std::size_t width = 0;
    const char* end = columns.raw.data() + columns.raw.size();
    auto [last, ec] = std::from_chars(columns.raw.data(), end, width);
    if (ec == std::errc() && last == end && width > 0) return width;
  }
  return stdout_terminal_columns();
}

std::string text_line(sqlite3_stmt* stmt, std::optional<std::size_t> width) {
  const std::string sender = column_text(stmt, 1);
  const std::string body = column_text(stmt, 3);
  const std::string line =
      displayable(column_text(stmt, 0) + "  " + (sender.empty() ? "(none)" : sender) + "  " +
                  created_text(stmt, 2) + "  " + body.substr(0, body.find('\n')));
  return width ? std::string(first_chars(line, *width)) : line;
}

std::string json_line(sqlite3_stmt* stmt) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    nlohmann::ordered_json& value = row[name ? name : ""];
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        value = sqlite3_column_int64(stmt, i);
        break;
      case SQLITE_FLOAT:
        value = sqlite3_column_double(stmt, i);
        break;
      case SQLITE_NULL:
        value = nullptr;
        break;
      default:
        value = column_text(stmt, i);
    }
  }
  // JSON holds Unicode text only: bytes that are not UTF-8 show as U+FFFD.
  return row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int spool_command(const Options& o) {
  std::optional<fs::path> perch = checked_perch(o.owl);
  if (!perch) return USAGE_ERROR;
  const fs::path path = *perch / "spool.db";
  if (!path_exists(path)) return 0;
  auto failed = [&](const DbError& e) {
    return report(FAILURE, "cannot read " + shown(path) + ": " + to_string(e));
  };

  // Read-only: unlike open_spool it never creates the perch, the file or the table.
  std::expected<Db, DbError> db = open_database_read_only(path);
  if (!db) return failed(db.error());
  // A spool whose table is not made yet holds no message.
  std::expected<Stmt, DbError> table =
      prepare(db->get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  if (!table) return failed(table.error());
  int rc = sqlite3_step(table->get());
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return failed(sqlite_error(db->get(), rc));

  std::expected<Stmt, DbError> rows = prepare(db->get(), o.json ? JSON_ROWS_SQL : TEXT_ROWS_SQL);
  if (!rows) return failed(rows.error());
  rc = sqlite3_bind_int64(rows->get(), 1, o.limit);
  if (rc != SQLITE_OK) return failed(sqlite_error(db->get(), rc));
  const std::optional<std::size_t> width = o.json ? std::nullopt : output_width();
  while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW)
    std::cout << (o.json ? json_line(rows->get()) : text_line(rows->get(), width)) << '\n';
  if (rc != SQLITE_DONE) return failed(sqlite_error(db->get(), rc));
  return 0;
}

// ---------------------------------------------------------------------------
// listen

bool is_loopback(const SocketAddress& address) {
  if (!address.is_v6) return address.ip[0] == 127;
  constexpr std::array<std::uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  // ::ffff:127.x.y.z reaches the IPv4 loopback through an IPv6 socket.
  constexpr std::array<std::uint8_t, 12> v4_mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return address.ip == v6_loopback ||
         (std::equal(v4_mapped.begin(), v4_mapped.end(), address.ip.begin()) &&
          address.ip[12] == 127);
}

struct Message {
  std::optional<std::string_view> sender;
  std::string_view body;
};

// Splits a payload as delivery builds it: an optional first line
// "__REPLY_TO__:<sender>", the body, one final line feed.
Message parse_payload(std::string_view payload) {
  Message message;
  const std::string_view prefix = REPLY_TO_PREFIX;
  if (payload.starts_with(prefix)) {
    const std::size_t eol = payload.find('\n');
    message.sender = payload.substr(prefix.size(), eol - prefix.size());
    payload = eol == std::string_view::npos ? std::string_view() : payload.substr(eol + 1);
  }
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  message.body = payload;
  return message;
}

// One block per message, flushed at once for whoever reads a pipe. Returns
// false when standard output fails.
bool print_message(const Message& message, bool terminal) {
  auto show = [terminal](std::string_view text) {
    return terminal ? displayable(text, true) : std::string(text);
  };
  const bool named = message.sender && !message.sender->empty();
  std::cout << "from: " << (named ? show(*message.sender) : "(none)") << '\n'
            << show(message.body) << "\n\n"
            << std::flush;
  return static_cast<bool>(std::cout);
}

// Shows every frame `peer` sends until it closes the connection, breaks a
// rule or a stop signal arrives. Returns false when standard output fails.
bool show_frames(Listener& listener, Peer& peer, bool terminal) {
  std::string pending;
  char chunk[65536];
  while (true) {
    std::error_code ec;
    const std::ptrdiff_t n = read_peer(listener, peer, chunk, sizeof chunk, &ec);
    if (n < 0) {
      say("connection failed: " + describe_error(ec));
      return true;
    }
    if (n == 0) {
      if (!pending.empty() && !stop_requested(listener))
        say("connection closed inside a frame; " + std::to_string(pending.size()) +
            " bytes dropped");
      return true;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t used = 0;
    while (pending.size() - used >= 4) {
      std::uint32_t length = 0;
      for (std::size_t i = 0; i < 4; ++i)
        length = length << 8 | static_cast<unsigned char>(pending[used + i]);
      if (length > MAX_FRAME_PAYLOAD) {
        say("refused a frame of " + std::to_string(length) +
            " bytes (the limit is 64 MiB); connection closed");
        return true;
      }
      if (pending.size() - used - 4 < length) break;
      const std::string_view payload = std::string_view(pending).substr(used + 4, length);
      if (!print_message(parse_payload(payload), terminal)) return false;
      used += 4 + length;
    }
    pending.erase(0, used);
  }
}

// Serves one connection after the other (delivery sends one frame per
// connection) until a stop signal.
int serve(Listener& listener) {
  const bool terminal = stdout_is_terminal();
  while (true) {
    std::error_code ec;
    PeerPtr peer = accept_peer(listener, &ec);
    if (!peer) return ec ? report(FAILURE, "cannot accept connections: " + describe_error(ec)) : 0;
    if (!show_frames(listener, *peer, terminal))
      return report(FAILURE, "cannot write to standard output");
  }
}

int listen_command(const Options& o) {
  const std::optional<SocketAddress> address = parse_socket_address(o.address);
  if (!address)
    return report(USAGE_ERROR,
                  "--address takes a numeric address and port such as 127.0.0.1:0 "
                  "or [::1]:0, not \"" +
                      displayable(o.address) + "\"");
  if (!o.allow_non_loopback && !is_loopback(*address))
    return report(USAGE_ERROR, o.address +
                                   " is not a loopback address; add "
                                   "--allow-non-loopback to take messages from the network");
  if (!checked_perch(o.owl)) return USAGE_ERROR;
  const std::string owl = displayable(o.owl);
  const fs::path owlery = owlery_dir();
  const std::uint32_t self = current_pid();
  const std::optional<std::uint32_t> holder = lookup_agent_pid(o.owl, owlery);
  if (holder && *holder != self && process_alive(*holder))
    return report(FAILURE,
                  owl + " is already registered by the running process " + std::to_string(*holder));

  std::error_code ec;
  ListenerPtr listener = open_listener(*address, &ec);
  if (!listener)
    return report(FAILURE, "cannot listen on " + o.address + ": " + describe_error(ec));
  const std::string bound = listener_address(*listener);
  if (bound.empty()) return report(FAILURE, "cannot read the address the listener is bound to");
  const std::string started = now_text(std::chrono::system_clock::now());
  if (auto registered = register_agent(o.owl, bound, self, started, owlery); !registered)
    return report(FAILURE, "cannot register " + owl + ": " + to_string(registered.error()));
  std::cerr << "listening on " << bound << " as " << owl << "; stop with Ctrl-C" << std::endl;

  int status = serve(*listener);
  // A row that another process has rewritten in the meantime is not ours.
  if (lookup_agent_pid(o.owl, owlery) == self) {
    if (auto deleted = delete_agent(o.owl, owlery); !deleted)
      status = report(FAILURE,
                      "cannot remove the registry row of " + owl + ": " + to_string(deleted.error()));
  }
  return status;
}

// ---------------------------------------------------------------------------

int run(int argc, char** argv) {
  CLI::App app{"Messages for AI coding agents: send to an owl, listen as one, list its spool.",
               "qel"};
  // Set before the subcommands are made: they copy it.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "qel: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });
  app.require_subcommand(1);
  Options o;
  const char* owl_help = "the owl id, which names its perch";

  CLI::App* sync_offer = app.add_subcommand(
      "sync-offer",
      "Offer cross-machine context sync to OWL when the sync state and gh allow it. Prints "
      "Delivered (status 0) or NotDelivered (status 1).");
  sync_offer->add_option("OWL", o.owl, owl_help)->required();

  CLI::App* send = app.add_subcommand(
      "send",
      "Deliver a message to OWL: over TCP when it is listening, else into its spool. Status 1 "
      "when the message could be neither, 2 for an invalid owl id.");
  send->add_option("OWL", o.owl, owl_help)->required();
  CLI::Option* body = send->add_option("BODY", o.body,
                                       "the message; read from standard input "
                                       "when absent");
  send->add_option("--from", o.from, "the sender's id (default: none)");

  CLI::App* spool = app.add_subcommand(
      "spool",
      "List the messages waiting in OWL's spool, newest last: id, sender, time and the first "
      "line of the body, cut to the terminal width. Prints nothing when there is no spool.");
  spool->add_option("OWL", o.owl, owl_help)->required();
  spool->add_flag("--json", o.json, "print every column in full, one JSON object per line");
  spool->add_option("--limit", o.limit, "show only the newest N messages")
      ->type_name("N")
      ->check(CLI::Validator(
          [](const std::string& n) { return n.starts_with('-') ? "N must be 0 or more" : ""; },
          ""));

  CLI::App* perch = app.add_subcommand("perch", "Print the perch directory of OWL.");
  perch->add_option("OWL", o.owl, owl_help)->required();

  CLI::App* home = app.add_subcommand("home", "Print the qel home, then the owlery, one a line.");

  CLI::App* listen = app.add_subcommand(
      "listen",
      "Listen as OWL: register the bound address in the agent registry, print each message "
      "received until SIGINT or SIGTERM, then remove the registration.");
  listen->add_option("OWL", o.owl, owl_help)->required();
  listen->add_option("--address", o.address, "numeric address and port to bind; port 0 picks one")
      ->capture_default_str();
  listen->add_flag("--allow-non-loopback", o.allow_non_loopback,
                   "allow an address other machines can reach");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : USAGE_ERROR;
  }
  if (sync_offer->parsed()) return sync_offer_command(o);
  if (send->parsed()) return send_command(o, body->count() > 0);
  if (spool->parsed()) return spool_command(o);
  if (perch->parsed()) return perch_command(o);
  if (home->parsed()) return home_command();
  return listen_command(o);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  int status;
  try {
    status = qel::run(argc, argv);
  } catch (const std::exception& e) {
    return qel::report(qel::FAILURE, e.what());
  } catch (...) {
    return qel::report(qel::FAILURE, "unexpected error");
  }
  if (!(std::cout << std::flush) && status == 0)
    return qel::report(qel::FAILURE, "cannot write to standard output");
  return status;
}
