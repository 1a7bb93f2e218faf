#include "spool_commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <system_error>

#include "command_line.h"
#include "console.h"
#include "qel/clock.h"
#include "qel/json.h"
#include "qel/spool.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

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
                     pad_to(sender, columns.from) + "  " + pad_to(created, CREATED_COLUMNS) + "  " +
                     pad_to(ttl, columns.ttl) + "  ";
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

int spool_command(const SpoolLine& o) {
  std::optional<fs::path> perch = checked_perch(o.owl, Home::Look);
  if (!perch) return USAGE_ERROR;
  const std::optional<std::size_t> width = o.json ? std::nullopt : output_width();
  const std::int64_t now = unix_seconds_now();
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
    return report(FAILURE,
                  "cannot read " + shown(*perch / "spool.db") + ": " + to_string(listed.error()));
  return 0;
}

int purge_command(const SpoolLine& o) {
  const std::optional<std::int64_t> age = checked_duration("--older-than", o.older_than);
  if (!age) return USAGE_ERROR;
  std::optional<fs::path> perch = checked_perch(o.owl, Home::Look);
  if (!perch) return USAGE_ERROR;
  auto purged = purge_spool(*perch, *age);
  if (!purged)
    return report(FAILURE,
                  "cannot purge " + shown(*perch / "spool.db") + ": " + to_string(purged.error()));
  std::cout << "deleted " << *purged << (*purged == 1 ? " message" : " messages") << '\n';
  return 0;
}

}  // namespace

void add_spool_subcommand(CLI::App& app, std::string_view name, SpoolLine& o) {
  if (name == "purge") {
    CLI::App* purge = app.add_subcommand(
        "purge",
        "Delete the delivered and expired messages of OWL's spool older than DURATION.\n\n"
        "Pending and deferred ones stay. Prints how many were deleted.");
    purge->add_option("OWL", o.owl, OWL_HELP)->required();
    purge->add_option("--older-than", o.older_than, "an age: 90 (seconds), 30s, 5m, 2h or 7d")
        ->type_name("DURATION")
        ->required();
    return;
  }
  CLI::App* spool = app.add_subcommand(
      "spool",
      "List the messages in OWL's spool, newest last, whatever their state.\n\n"
      "A header, then a line a message in aligned columns: id, state (pending, delivered, "
      "deferred or expired), sender, time, time to live (- for none) and the first line of "
      "the body, marked [+N lines] when more follow; a line wider than the terminal is cut, "
      "ending in an ellipsis. Prints nothing when there is no spool, and creates "
      "nothing.");
  spool->add_option("OWL", o.owl, OWL_HELP)->required();
  spool->add_flag("--json", o.json,
                  "print each message in full, one JSON object a line: id, from, body, "
                  "created_at, created_at_epoch, ttl_seconds, expires_at, delivered, deferred "
                  "and state");
  spool->add_option("-n,--limit", o.limit, "show only the newest N messages")
      ->type_name("N")
      ->check(limit_check());
}

int run_spool_subcommand(std::string_view name, const SpoolLine& line) {
  return name == "purge" ? purge_command(line) : spool_command(line);
}

}  // namespace qel
