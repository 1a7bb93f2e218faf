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
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "console.h"
#include "mcp_command.h"
#include "text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "qel/delivery.h"
#include "qel/error.h"
#include "qel/frame.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/receiver.h"
#include "qel/registry.h"
#include "qel/settings.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "qel/status.h"
#include "qel/sync_offer.h"
#include "qel/version.h"
#include "util/utf8.h"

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
  std::int64_t ttl = 0;
  std::string older_than;
};

void say(std::string_view message) { std::cerr << "qel: " << message << '\n'; }

int report(int status, std::string_view message) {
  say(message);
  return status;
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
  auto delivered = try_deliver_message(o.owl, o.from, body, o.ttl);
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

// "qel 0.1.0 (commit 1a2b3c4d5e6f)" and "SQLite 3.40.1", one a line.
std::string version_text() {
  std::string text = "qel " + std::string(version());
  if (!build_commit().empty()) text += " (commit " + std::string(build_commit()) + ")";
  return text + "\nSQLite " + std::string(sqlite_version());
}

int home_command() {
  const fs::path home = qel_home_dir();
  const fs::path owlery = owlery_dir();
  std::cout << home.string() << '\n' << owlery.string() << '\n';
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

nlohmann::ordered_json status_json(const HomeStatus& status) {
  using json = nlohmann::ordered_json;
  auto or_null = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  json owls = json::array();
  for (const OwlStatus& owl : status.owls) {
    std::optional<std::int64_t> age;
    if (owl.oldest_pending_at) age = status.now - *owl.oldest_pending_at;
    owls.push_back({{"id", owl.id},
                    {"parent", owl.parent.empty() ? json(nullptr) : json(owl.parent)},
                    {"perch", owl.perch.string()},
                    {"has_perch", owl.has_perch},
                    {"pending", owl.pending},
                    {"oldest_pending_at", or_null(owl.oldest_pending_at)},
                    {"oldest_pending_age_seconds", or_null(age)},
                    {"spool_error", owl.spool_error ? json(to_string(*owl.spool_error)) : json(nullptr)},
                    {"receiver", receiver_state_name(owl.receiver)},
                    {"address", owl.receiver == ReceiverState::None ? json(nullptr) : json(owl.address)},
                    {"pid", or_null(owl.pid)}});
  }
  // The sync record as settings.json holds it.
  json sync = json::parse(render_sync_document("", status.sync).value_or("{}"), nullptr, false);
  return {{"home", status.home.string()},
          {"owlery", status.owlery.string()},
          {"home_exists", status.home_exists},
          {"now", status.now},
          {"sync", sync.is_object() && sync.contains("sync") ? sync["sync"] : json(nullptr)},
          {"owls", owls},
          {"registry_error",
           status.registry_error ? json(to_string(*status.registry_error)) : json(nullptr)},
          {"owlery_error", status.owlery_error ? json(to_string(*status.owlery_error)) : json(nullptr)}};
}

int status_command(const Options& o) {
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
    if (!owl.spool_error) continue;
    say("cannot read " + shown(owl.perch / "spool.db") + ": " + to_string(*owl.spool_error));
    failed = true;
  }
  if (o.json) {
    std::cout << status_json(status).dump(-1, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace)
              << '\n';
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
  const EnvValue columns = read_env("COLUMNS");
  if (columns.kind == EnvValue::Kind::Present) {
    std::size_t width = 0;
    const char* end = columns.raw.data() + columns.raw.size();
    auto [last, ec] = std::from_chars(columns.raw.data(), end, width);
    if (ec == std::errc() && last == end && width > 0) return width;
  }
  return stdout_terminal_columns();
}

std::string text_line(std::span<const StoredValue> row, std::optional<std::size_t> width) {
  const std::string sender = text_of(row, "from_id");
  const std::string body = text_of(row, "body");
  const std::string line =
      displayable(text_of(row, "id") + "  " + (sender.empty() ? "(none)" : sender) + "  " +
                  created_text(row) + "  " + body.substr(0, body.find('\n')));
  return width ? std::string(fit_width(line, *width)) : line;
}

// Appends `text` as a JSON string. JSON holds Unicode text only: bytes that
// are not UTF-8 show as U+FFFD.
void append_json_string(std::string_view text, nlohmann::ordered_json& scratch, std::string& out) {
  scratch.get_ref<std::string&>().assign(text);
  out += scratch.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One row as a JSON object, written straight into `out`: every column by
// name, each value of its stored type.
void append_json_line(std::span<const StoredValue> row, std::string& out) {
  static nlohmann::ordered_json scratch = "";
  out += '{';
  for (const StoredValue& value : row) {
    if (out.back() != '{') out += ',';
    append_json_string(value.column, scratch, out);
    out += ':';
    switch (value.type) {
      case StoredValue::Type::Integer:
        out += std::to_string(value.integer);
        break;
      case StoredValue::Type::Real:
        out += nlohmann::ordered_json(value.real).dump();
        break;
      case StoredValue::Type::Null:
        out += "null";
        break;
      case StoredValue::Type::Text:
        append_json_string(value.text, scratch, out);
    }
  }
  out += "}\n";
}

int spool_command(const Options& o) {
  std::optional<fs::path> perch = checked_perch(o.owl);
  if (!perch) return USAGE_ERROR;
  const std::optional<std::size_t> width = o.json ? std::nullopt : output_width();
  std::string out;
  auto print = [&](std::span<const StoredValue> row) {
    if (o.json)
      append_json_line(row, out);
    else
      out += text_line(row, width) + '\n';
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
};

// Prints and flushes one message for whoever reads a pipe. Returns false
// when standard output fails.
bool print_message(const Shown& m, bool json, bool terminal) {
  if (json) {
    nlohmann::ordered_json row = {{"id", m.id},
                                  {"from_id", m.from_id},
                                  {"body", m.body},
                                  {"created_at", m.created_at},
                                  {"live", m.live}};
    std::cout << row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << '\n';
  } else {
    auto show = [terminal](std::string_view text) {
      return terminal ? displayable(text, true) : std::string(text);
    };
    std::cout << "from: " << (m.from_id.empty() ? "(none)" : show(m.from_id)) << '\n'
              << show(m.body) << "\n\n";
  }
  std::cout << std::flush;
  return static_cast<bool>(std::cout);
}

std::optional<SocketAddress> checked_address(const Options& o) {
  const std::optional<SocketAddress> address = parse_socket_address(o.address);
  if (!address) {
    say("--address takes a numeric address and port such as 127.0.0.1:0 or [::1]:0, not \"" +
        displayable(o.address) + "\"");
    return std::nullopt;
  }
  if (!o.allow_non_loopback && !is_loopback(*address)) {
    say(o.address + " is not a loopback address; add --allow-non-loopback to take messages "
                    "from the network");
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
  const std::uint32_t self = current_pid();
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
  int status = serve(**receiver, std::move(handlers));
  if (!unregistered()) status = FAILURE;
  stop_handled();
  return status;
}

// What ended a reading recv: the message, and the status.
int reading_failed(const Options& o, const ReadError& error) {
  const std::string owl = displayable(o.owl);
  if (const auto* busy = std::get_if<ReaderBusy>(&error))
    return report(FAILURE, owl + " is being read by " +
                               (busy->holder_pid != 0
                                    ? "process " + std::to_string(busy->holder_pid)
                                    : std::string("another process")));
  if (const auto* held = std::get_if<OwlHeld>(&error))
    return report(FAILURE, owl + " is already registered by the running process " +
                               std::to_string(held->holder_pid) + " at " +
                               displayable(held->holder_address));
  if (std::holds_alternative<OutputFailed>(error))
    return stop_requested() ? 0 : report(FAILURE, "cannot write to standard output");
  return report(FAILURE, displayable(std::get<ReadFailure>(error).message));
}

int recv_command(const Options& o) {
  if (o.follow && !checked_address(o)) return USAGE_ERROR;
  std::optional<fs::path> perch = checked_perch(o.owl);
  if (!perch) return USAGE_ERROR;
  const bool terminal = stdout_is_terminal();
  auto show = [&](const SpooledMessage& m, bool live) {
    return print_message({m.from_id, m.body, m.id, m.created_at, live}, o.json, terminal);
  };
  if (!o.follow) {
    auto shown = show_pending(*perch, o.limit, show);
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
  auto followed = follow_owl(o.owl, *perch,
                             {.owlery = owlery_dir(),
                              .address = o.address,
                              .pid = current_pid(),
                              .started = now_text(std::chrono::system_clock::now()),
                              .limit = o.limit},
                             handlers);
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
    auto served = serve_frames(receiver, {}, handlers);
    if (!served) return report(FAILURE, displayable(to_string(served.error())));
    if (output_failed && !stop_requested()) return report(FAILURE, "cannot write to standard output");
    return 0;
  });
}

// "90", "90s", "15m", "2h" or "7d" as seconds.
std::optional<std::int64_t> parse_duration(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: unit = 0;
    }
    if (unit != 0) text.remove_suffix(1);
    else unit = 1;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [last, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || last != end || value < 0 ||
      value > std::numeric_limits<std::int64_t>::max() / unit)
    return std::nullopt;
  return value * unit;
}

int purge_command(const Options& o) {
  const std::optional<std::int64_t> age = parse_duration(o.older_than);
  if (!age)
    return report(USAGE_ERROR, "--older-than takes a duration such as 90, 90s, 15m, 2h or 7d, not \"" +
                                   displayable(o.older_than) + "\"");
  std::optional<fs::path> perch = checked_perch(o.owl);
  if (!perch) return USAGE_ERROR;
  auto purged = purge_spool(*perch, *age);
  if (!purged)
    return report(FAILURE, "cannot purge " + shown(*perch / "spool.db") + ": " +
                               to_string(purged.error()));
  std::cout << "deleted " << *purged << (*purged == 1 ? " message" : " messages") << '\n';
  return 0;
}

// ---------------------------------------------------------------------------

int run(int argc, char** argv) {
  CLI::App app{"Messages for AI coding agents: send to an owl, receive as one, list its spool.",
               "qel"};
  // Set before the subcommands are made: they copy it.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "qel: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });
  app.require_subcommand(1);
  app.set_version_flag("--version", version_text, "print the version of qel and of SQLite");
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
  send->add_option("--ttl", o.ttl,
                   "when spooled, the message expires after SECONDS (default 0: never)")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);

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

  CLI::App* status = app.add_subcommand(
      "status",
      "Show the home at a glance: the home, the owlery and the sync state, then every owl "
      "with a perch (nested ones under their parent) with its pending messages, the age of "
      "the oldest, and its receiver: none, live (its process runs and its address accepts) "
      "or stale. Writes nothing.");
  status->add_flag("--json", o.json, "print one JSON object");

  CLI::App* version_command =
      app.add_subcommand("version", "Print the version of qel and of SQLite, as --version does.");

  auto limit_check = CLI::Validator(
      [](const std::string& n) { return n.starts_with('-') ? "N must be 0 or more" : ""; }, "");
  auto listening_options = [&](CLI::App* command) {
    command->add_option("--address", o.address, "numeric address and port to bind; port 0 picks one")
        ->capture_default_str();
    command->add_flag("--allow-non-loopback", o.allow_non_loopback,
                      "allow an address other machines can reach");
  };

  CLI::App* recv = app.add_subcommand(
      "recv",
      "Print the messages pending for OWL, oldest first, and mark each delivered once its "
      "output is written and flushed: delivery is at least once (a message may show twice "
      "only after a crash) and never silently dropped. One process reads an owl at a time: "
      "another waits up to 5 s, then fails. With --follow, listen as OWL first: register the "
      "bound address, then print what is pending and store each message received in the spool "
      "before printing it, until SIGINT, SIGTERM or SIGHUP, then remove the registration.");
  recv->add_option("OWL", o.owl, owl_help)->required();
  recv->add_flag("--follow", o.follow, "go on printing messages as they arrive");
  recv->add_flag("--json", o.json,
                 "one JSON object a line: id, from_id, body, created_at, and live (received "
                 "while following, not taken from the spool)");
  recv->add_option("--limit", o.limit, "print at most N of the pending messages")
      ->type_name("N")
      ->check(limit_check);
  listening_options(recv);

  CLI::App* listen = app.add_subcommand(
      "listen",
      "Listen as OWL without reading or writing its spool: register the bound address, print "
      "each message received as it arrives, until SIGINT, SIGTERM or SIGHUP, then remove the "
      "registration. What is received is not stored: a message read but not yet printed is "
      "lost if qel is killed (recv --follow stores it first).");
  listen->add_option("OWL", o.owl, owl_help)->required();
  listening_options(listen);

  CLI::App* purge = app.add_subcommand(
      "purge",
      "Delete the messages of OWL's spool that are delivered or expired and older than "
      "DURATION; pending and deferred ones stay. Prints how many were deleted.");
  purge->add_option("OWL", o.owl, owl_help)->required();
  purge->add_option("--older-than", o.older_than, "an age such as 90 (seconds), 90s, 15m, 2h or 7d")
      ->type_name("DURATION")
      ->required();

  std::string mcp_owl;
  CLI::App* mcp = add_mcp_subcommand(app, mcp_owl);

  try {
    std::vector<std::string> args = utf8_arguments(argc, argv);
    std::vector<const char*> arg_ptrs;
    for (const std::string& arg : args) arg_ptrs.push_back(arg.c_str());
    app.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : USAGE_ERROR;
  }
  if (sync_offer->parsed()) return sync_offer_command(o);
  if (send->parsed()) return send_command(o, body->count() > 0);
  if (spool->parsed()) return spool_command(o);
  if (perch->parsed()) return perch_command(o);
  if (home->parsed()) return home_command();
  if (status->parsed()) return status_command(o);
  if (version_command->parsed()) {
    std::cout << version_text() << '\n';
    return 0;
  }
  if (recv->parsed()) return recv_command(o);
  if (purge->parsed()) return purge_command(o);
  if (mcp->parsed()) return mcp_command(mcp_owl);
  return listen_command(o);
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
  } catch (const std::exception& e) {
    return qel::report(qel::FAILURE, e.what());
  } catch (...) {
    return qel::report(qel::FAILURE, "unexpected error");
  }
  if (!(std::cout << std::flush) && status == 0)
    return qel::report(qel::FAILURE, "cannot write to standard output");
  return status;
}
