#include "mcp/mcp.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "agent/perch_lock.h"
#include "qel/clock.h"
#include "common/json_objects.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "qel/delivery.h"
#include "qel/owlery.h"
#include "qel/sender.h"
#include "qel/spool.h"
#include "qel/status.h"
#include "qel/sync_offer.h"
#include "qel/utf8.h"

namespace qel {

struct McpTakes {
  // What tells a row taken from another that took its id later (a spool
  // removed and made anew), when it is put back.
  using Row = MarkedRow;
  struct Answer {
    std::string request_id;  // as JSON text
    std::optional<FileIdentity> spool;  // the file the rows were read from
    std::vector<Row> rows;
    McpClock::time_point written_at{};
    std::int64_t settles = 0;  // what `settled` becomes once its rows are marked
    std::size_t unstored = 0;  // the first of `unstored` it carries instead of rows
    std::size_t unstored_to = 0;  // or how far a part of the first of them reaches
  };
  // The answer in flight: read under `lock` through `spool`, which marks
  // its rows once it is written. The connection stays open from one take to
  // the next (its marks commit without waiting for the disk, as the
  // follower's do: a mark lost with the machine shows its message again),
  // so that a take neither opens the spool nor folds its WAL on the way.
  FileLock lock;
  Spool spool;
  std::optional<Answer> in_flight;
  // No row of the file `spool` has open with an id up to this one was
  // pending when last marked: takes read after it, not past every row the
  // spool ever delivered. Rows put back below it (a cancellation in another
  // server) are found once nothing is pending above it.
  std::int64_t settled = 0;
  std::deque<Answer> written;  // the last ones, oldest first
  // When a wait that found the reader lock held tries again.
  std::optional<McpClock::time_point> retry;
  // The messages named to this client as too large for an answer.
  std::vector<std::int64_t> told;
  // Frames the receiver took and could not store, oldest first: this
  // server holds the only copy, until an answer carrying them is written.
  std::deque<SpooledMessage> unstored;
  std::size_t unstored_offset = 0;  // of the first of them, the bytes written in parts
};

namespace {

using Json = nlohmann::ordered_json;

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;

constexpr std::int64_t DEFAULT_LIMIT = 20;
constexpr std::int64_t MAX_LIMIT = 1000;
constexpr std::int64_t INBOX_LIMIT = 1000;
constexpr std::size_t ANSWERS_KEPT = 16;

// The levels of logging/setLevel, least first.
constexpr std::string_view LOG_LEVELS[] = {"debug", "info", "notice", "warning",
                                           "error", "critical", "alert", "emergency"};

constexpr std::string_view SUPPORTED_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                   "2024-11-05"};

// Bodies come from peers and need not be UTF-8; JSON text must be.
std::string dump(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string response(const Json& id, Json result) {
  return dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_response(const Json& id, int code, std::string_view message) {
  return dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string notification(std::string_view method, Json params) {
  return dump(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// A request the layer cannot carry out: answered with this code.
struct Refusal {
  int code;
  std::string message;
};

Refusal invalid_params(std::string message) { return {INVALID_PARAMS, std::move(message)}; }

// ---------------------------------------------------------------------------
// Arguments

// Refuses members other than `known`, which an input schema does not allow.
std::optional<Refusal> unknown_member(const Json& args, std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : args.items())
    if (std::find(known.begin(), known.end(), name) == known.end())
      return invalid_params("unknown argument \"" + name + "\"");
  return std::nullopt;
}

// An integer argument within [low, high]; `fallback` when absent. A number
// with no fraction (20.0) counts as an integer, as JSON Schema has it.
std::expected<std::int64_t, Refusal> integer_arg(const Json& args, const char* name,
                                                 std::int64_t fallback, std::int64_t low,
                                                 std::int64_t high) {
  const auto it = args.find(name);
  if (it == args.end()) return fallback;
  auto out_of_range = [&] {
    return std::unexpected(invalid_params(std::string(name) + " must lie between " +
                                          std::to_string(low) + " and " + std::to_string(high)));
  };
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(high) || static_cast<std::int64_t>(value) < low)
      return out_of_range();
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < low || value > high) return out_of_range();
    return value;
  }
  const double value = it->is_number_float() ? it->get<double>() : NAN;
  if (!std::isfinite(value) || std::trunc(value) != value)
    return std::unexpected(invalid_params(std::string(name) + " must be an integer"));
  if (value < static_cast<double>(low) || value > static_cast<double>(high) || value >= 0x1p63)
    return out_of_range();
  return static_cast<std::int64_t>(value);
}

std::expected<std::string, Refusal> string_arg(const Json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end()) return std::unexpected(invalid_params(std::string(name) + " is required"));
  if (!it->is_string()) return std::unexpected(invalid_params(std::string(name) + " must be a string"));
  return it->get<std::string>();
}

std::expected<bool, Refusal> bool_arg(const Json& args, const char* name, bool fallback) {
  const auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (!it->is_boolean()) return std::unexpected(invalid_params(std::string(name) + " must be true or false"));
  return it->get<bool>();
}

// ---------------------------------------------------------------------------
// Tools

Json messages_schema() { return json_schema(JsonObject::Messages); }

// A Message with the members that say which part of its body it carries,
// as read_message always gives them.
Json part_schema() {
  Json part = json_schema(JsonObject::Message);
  for (const char* name : {"offset", "size", "truncated"}) part["required"].push_back(name);
  return part;
}

Json limit_schema() {
  return {{"type", "integer"},
          {"minimum", 1},
          {"maximum", MAX_LIMIT},
          {"default", DEFAULT_LIMIT},
          {"description", "at most this many messages, the oldest"}};
}

// What a host may tell its user or decide on without calling: none of the
// tools deletes anything or reaches beyond this machine's qel home.
Json annotations(std::string_view title, bool read_only, bool idempotent) {
  return {{"title", title},
          {"readOnlyHint", read_only},
          {"destructiveHint", false},
          {"idempotentHint", idempotent},
          {"openWorldHint", false}};
}

struct Hints {
  bool read_only = false;
  bool idempotent = false;
};

Json tool(std::string_view name, std::string_view title, std::string_view description,
          Json properties, Json required, Json output, Hints hints) {
  Json input = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) input["required"] = std::move(required);
  input["additionalProperties"] = false;
  return {{"name", name},
          {"title", title},
          {"description", description},
          {"inputSchema", std::move(input)},
          {"outputSchema", std::move(output)},
          {"annotations", annotations(title, hints.read_only, hints.idempotent)}};
}

Json tool_list() {
  Json tools = Json::array();
  tools.push_back(tool(
      "send_message", "Send a message",
      "Send a message to another owl. It goes straight to the owl when it is running, else "
      "into its spool, where it waits for it. The sender is this server's owl.",
      {{"to", {{"type", "string"}, {"description", "the owl id of the recipient"}}},
       {"body", {{"type", "string"}, {"description", "the message"}}},
       {"ttl_seconds",
        {{"type", "integer"},
         {"minimum", 0},
         {"default", 0},
         {"description",
          "when spooled, the message expires after this many seconds (0: never); a message "
          "handed to the running owl has no expiry"}}}},
      Json::array({"to", "body"}), json_schema(JsonObject::Delivery), {}));
  tools.push_back(tool(
      "fetch_messages", "Take waiting messages",
      "The messages waiting for this owl, oldest first, as many whole ones as fit in one answer "
      "(more then says how many stay pending for the next call). They are taken: no other call "
      "returns them again. With peek they are only looked at and stay pending (peek_messages "
      "does the same).",
      {{"limit", limit_schema()},
       {"peek", {{"type", "boolean"}, {"default", false}, {"description", "leave them pending"}}}},
      Json::array(), messages_schema(), {}));
  tools.push_back(tool(
      "wait_for_messages", "Wait for messages",
      "Wait until at least one message is waiting for this owl, then take and return it, as "
      "fetch_messages does; after timeout_seconds return an empty list. Use it instead of "
      "polling: it returns within milliseconds of an arrival. A request that carries a "
      "progressToken gets notifications/progress every 10 s while it waits.",
      {{"timeout_seconds",
        {{"type", "integer"},
         {"minimum", 0},
         {"maximum", MCP_MAX_WAIT_SECONDS},
         {"default", MCP_DEFAULT_WAIT_SECONDS},
         {"description",
          "how long to wait for a message before returning an empty list (default 45 s, below "
          "the usual 60 s request time-out of clients). Progress notifications come every 10 s "
          "when the request carries a progressToken; a client whose request time-out is shorter "
          "than the wait, and that does not reset it on progress, passes a smaller value"}}},
       {"limit", limit_schema()}},
      Json::array(), messages_schema(), {}));
  tools.push_back(tool("peek_messages", "Look at waiting messages",
                       "The messages waiting for this owl, oldest first, looked at without taking "
                       "them: they stay pending.",
                       {{"limit", limit_schema()}}, Json::array(), messages_schema(),
                       {.read_only = true, .idempotent = true}));
  tools.push_back(tool(
      "read_message", "Read a message in parts",
      "A pending message, by its id, from a byte offset on: as much of its body as fits one "
      "answer, with size, and truncated and next_offset while more follows. For messages too "
      "large for one answer (too_large in fetch_messages and wait_for_messages): read from "
      "offset 0, then from each next_offset. The answer that carries the last part takes it, "
      "unless peek; until then it stays pending.",
      {{"id", {{"type", "integer"}, {"minimum", 1}, {"description", "the message's id"}}},
       {"offset",
        {{"type", "integer"}, {"minimum", 0}, {"default", 0}, {"description", "the first byte to read"}}},
       {"peek", {{"type", "boolean"}, {"default", false}, {"description", "leave it pending"}}}},
      Json::array({"id"}), part_schema(), {}));
  tools.push_back(tool(
      "list_owls", "List owls",
      "Every owl known here, as qel status shows them: whether it is running (live), where "
      "it listens, and how many messages wait in its spool.",
      Json::object(), Json::array(), json_schema(JsonObject::OwlList),
      {.read_only = true, .idempotent = true}));
  return {{"tools", std::move(tools)}};
}

Json tool_result(Json structured) {
  Json text = {{"type", "text"}, {"text", dump(structured)}};
  return {{"content", Json::array({std::move(text)})}, {"structuredContent", std::move(structured)}};
}

Json tool_error(std::string_view message) {
  return {{"content", Json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

Json message_json(const SpooledMessage& row) {
  return message_object({.id = row.id,
                         .from = row.from_id,
                         .body = row.body,
                         .created_at = row.created_at,
                         .ttl_seconds = row.ttl_seconds});
}

Json messages_json(const std::vector<SpooledMessage>& rows) {
  Json messages = Json::array();
  for (const SpooledMessage& row : rows) messages.push_back(message_json(row));
  return {{"messages", std::move(messages)}};
}

// How an answer carries messages: a tool result twice (its
// structuredContent, and the text of it), the inbox once, as text.
enum class Carrier { Tool, Resource };

// What an answer carries within MCP_ANSWER_BUDGET, and what it says of the
// pending messages it leaves out.
struct Fitted {
  std::vector<SpooledMessage> rows;  // whole, oldest first
  Json too_large = Json::array();    // {id, from, size} of those no answer can carry
  std::int64_t more = 0;             // pending beside these, for a later answer
};

// Room kept in every answer for all but its messages: the envelope, the
// request's id, more, note and the first names of too_large. A message
// whose copies need more than the rest of the budget is too large.
constexpr std::size_t ANSWER_ROOM = std::size_t{64} << 10;

std::string fitted_note(const McpSession& session, const Fitted& fitted, bool taking) {
  std::string note;
  if (fitted.more > 0)
    note = std::to_string(fitted.more) + " more pending did not fit in this answer (at most " +
           std::to_string(MCP_ANSWER_BUDGET) + " bytes)" +
           (taking ? ": they stay pending for the next call." : ".");
  if (!fitted.too_large.empty()) {
    if (!note.empty()) note += ' ';
    note += "The messages in too_large are too large for one answer and stay pending: "
            "read_message reads each in parts, from offset 0 and then each next_offset, and "
            "takes it with its last part" +
            std::string(taking ? "" : " (unless peek)") + "; `qel recv " + session.owl +
            "` takes them too, with every other pending message, oldest first.";
  }
  return note;
}

Json fitted_json(const McpSession& session, const Fitted& fitted, bool taking) {
  Json out = messages_json(fitted.rows);
  if (fitted.more > 0) out["more"] = fitted.more;
  if (!fitted.too_large.empty()) out["too_large"] = fitted.too_large;
  if (fitted.more > 0 || !fitted.too_large.empty()) out["note"] = fitted_note(session, fitted, taking);
  return out;
}

Json inbox_contents(const Json& structured) {
  return {{"contents",
           Json::array({{{"uri", MCP_INBOX_URI}, {"mimeType", "application/json"}, {"text", dump(structured)}}})}};
}

std::string answer_line(Carrier carrier, const Json& id, Json structured) {
  if (carrier == Carrier::Tool) return response(id, tool_result(std::move(structured)));
  return response(id, inbox_contents(structured));
}

// The bytes that `item` adds to an answer's line as one member of an array
// there, its comma counted: in a tool result once as JSON and once escaped
// within the text, in the inbox only escaped.
std::size_t line_cost(Carrier carrier, const Json& item) {
  const std::string text = dump(item);
  const std::size_t escaped = dump(Json(text)).size() - 2;
  return carrier == Carrier::Tool ? text.size() + escaped + 2 : escaped + 1;
}

// Hands the pending rows, oldest first, at most `limit`, one at a time to
// the visitor until it returns false (read_spool_each on some connection).
using RowVisitor = std::function<bool(SpooledMessage&)>;
using ReadEach = std::function<std::expected<void, DbError>(std::int64_t limit, const RowVisitor&)>;

// The pending rows, oldest first, that one answer to `id` carries whole:
// read one at a time through `each`, so that a message too large to carry
// costs no more memory than itself. At most `limit` rows are looked at;
// those too large are named instead. `pending` counts the rows `each` reads
// through, for `more`.
std::expected<Fitted, DbError> fit(const McpSession& session, Carrier carrier, const Json& id,
                                   std::int64_t limit, bool taking, const ReadEach& each,
                                   const std::function<std::expected<std::int64_t, DbError>()>& pending) {
  Fitted fitted;
  // The envelope as large as it can grow, but for the names.
  Fitted widest{.rows = {}, .too_large = Json::array({{{"id", 0}, {"from", ""}, {"size", 0}}}),
                .more = std::numeric_limits<std::int64_t>::max()};
  std::size_t used = answer_line(carrier, id, fitted_json(session, widest, taking)).size();
  const std::size_t copies = carrier == Carrier::Tool ? 2 : 1;
  std::int64_t looked = 0;
  bool full = false;  // the budget ended the answer
  auto read = each(limit, [&](SpooledMessage& message) {
    ++looked;
    // Every byte of a body takes at least one in each copy: a body that
    // large is never put in JSON only to be measured.
    constexpr std::size_t most = MCP_ANSWER_BUDGET - ANSWER_ROOM;
    const std::size_t cost =
        message.body.size() * copies > most ? most + 1 : line_cost(carrier, message_json(message));
    if (cost > most) {
      Json name = {{"id", message.id}, {"from", message.from_id},
                   {"size", static_cast<std::int64_t>(message.body.size())}};
      const std::size_t named = line_cost(carrier, name);
      if (used + named > MCP_ANSWER_BUDGET) {
        full = true;
        return false;
      }
      used += named;
      fitted.too_large.push_back(std::move(name));
      return true;
    }
    if (used + cost > MCP_ANSWER_BUDGET) {
      full = true;
      return false;
    }
    used += cost;
    fitted.rows.push_back(std::move(message));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (!full && looked < limit) return fitted;  // every pending row looked at
  auto counted = pending();
  if (!counted) return std::unexpected(counted.error());
  fitted.more = std::max<std::int64_t>(
      0, *counted - static_cast<std::int64_t>(fitted.rows.size() + fitted.too_large.size()));
  return fitted;
}

// The pending rows that one answer to `id` carries, read and left pending.
std::expected<Fitted, DbError> look(const McpSession& session, Carrier carrier, const Json& id,
                                    std::int64_t limit) {
  const std::filesystem::path file = session.perch / "spool.db";
  if (!path_exists(file)) return Fitted{};
  auto spool = hold_spool(session.perch, SpoolUse::ReadOnly);
  if (!spool) return std::unexpected(spool.error());
  return fit(
      session, carrier, id, limit, false,
      [&](std::int64_t most, const RowVisitor& visit) {
        return read_spool_each(*spool, {.limit = most}, visit);
      },
      [&] { return count_pending_after(*spool, 0); });
}

// Reads up to `limit` pending messages, leaving them pending.
Json peek(const McpSession& session, const Json& id, std::int64_t limit) {
  auto fitted = look(session, Carrier::Tool, id, limit);
  if (!fitted) return tool_error("cannot read the spool of " + session.owl + ": " + to_string(fitted.error()));
  return tool_result(fitted_json(session, *fitted, false));
}

McpTakes& takes(McpSession& session) {
  if (!session.takes) session.takes = std::make_shared<McpTakes>();
  return *session.takes;
}

// Lets go of the answer in flight without marking its rows.
void release(McpTakes& takes) {
  takes.in_flight.reset();
  takes.lock.reset();
}

// Makes takes.spool a connection to the spool now at the perch's path, kept
// from the last take unless its file has moved.
// It takes turns at the write lock with the receiver's connection, which
// folds the WAL once a burst is over. A file that moved keeps the marks
// made on it.
std::expected<void, DbError> hold_takes_spool(const McpSession& session, McpTakes& takes) {
  if (!takes.spool) takes.spool = spool_handle(session.perch, SpoolUse::Marks);
  auto fresh = refresh_spool(takes.spool);
  if (!fresh || *fresh) takes.settled = 0;
  if (!fresh) return std::unexpected(fresh.error());
  return {};
}

// Another process holds the owl's reader lock.
struct Busy {
  std::uint32_t holder_pid = 0;  // 0 when it could not be read
};

// A take's answer, and whether it tells what this client has not yet heard:
// messages, an error, or a message too large for it not named to it before
// (a wait answers only then).
struct Taken {
  Json result;
  bool news = true;
};

// One part of a pending message's body, with what the row says of it.
struct MessagePart {
  SpooledMessage row;       // its body only the part
  std::int64_t offset = 0;  // where the part begins in the body, in bytes
  std::int64_t size = 0;    // the whole body's bytes
};

Json part_json(const MessagePart& part) {
  Json out = message_json(part.row);
  const std::int64_t end = part.offset + static_cast<std::int64_t>(part.row.body.size());
  out["offset"] = part.offset;
  out["size"] = part.size;
  out["truncated"] = end < part.size;
  if (end < part.size) out["next_offset"] = end;
  return out;
}

// Sets row.body to the longest start of `bytes` with which the row fits one
// tool result, cut before a UTF-8 sequence rather than within it. `bytes`
// may hold a byte more than fits, which tells whether the cut falls in a
// sequence.
void fit_part(SpooledMessage& row, std::string_view bytes) {
  constexpr std::size_t most = MCP_ANSWER_BUDGET - ANSWER_ROOM;
  auto cut_at = [&](std::size_t length) {
    for (int back = 0; back < 3 && length > 0 && length < bytes.size() &&
                       (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80;
         ++back)
      --length;
    row.body.assign(bytes.substr(0, length));
  };
  // Every byte takes at least one in each copy of a tool result.
  cut_at(std::min(bytes.size(), most / 2));
  // Escapes make a part cost more than its bytes: shrunk until it fits.
  for (std::size_t cost; (cost = line_cost(Carrier::Tool, message_json(row))) > most;)
    cut_at(row.body.size() * most / cost * 9 / 10);
}

// The answer to request `id` that carries the frames held unstored, oldest
// first, up to `limit` and as many as fit the budget (but at least one,
// which the receiver took at most MAX_RECEIVED_PAYLOAD long): they are the
// oldest messages this owl has, and need no lock, since no other reader
// can see them. `more` counts the rest of them and the spool's pending.
Taken take_unstored(McpSession& session, const Json& id, std::int64_t limit) {
  McpTakes& t = takes(session);
  const SpooledMessage& first = t.unstored.front();
  constexpr std::size_t most = MCP_ANSWER_BUDGET - ANSWER_ROOM;
  if (t.unstored_offset > 0 || first.body.size() * 2 > most ||
      line_cost(Carrier::Tool, message_json(first)) > most) {
    // Too large for an answer: carried in parts, one an answer, from where
    // the last answer written left it.
    MessagePart part{.row = first, .offset = static_cast<std::int64_t>(t.unstored_offset),
                     .size = static_cast<std::int64_t>(first.body.size())};
    fit_part(part.row, std::string_view(first.body).substr(t.unstored_offset, most / 2 + 1));
    const std::size_t end = t.unstored_offset + part.row.body.size();
    McpTakes::Answer answer;
    answer.request_id = id.dump();
    answer.unstored = end == first.body.size() ? 1 : 0;
    answer.unstored_to = end;
    t.in_flight = std::move(answer);
    Json out = {{"messages", Json::array({part_json(part)})}};
    if (const auto pending = count_pending(session.perch).value_or(0) +
                             static_cast<std::int64_t>(t.unstored.size()) - 1;
        pending > 0)
      out["more"] = pending;
    out["note"] = "The message with id 0 came to this server while its spool could not store "
                  "it, and is too large for one answer: each fetch_messages or "
                  "wait_for_messages carries its next part, until truncated is false.";
    return Taken{tool_result(std::move(out))};
  }
  Fitted fitted;
  std::size_t used = answer_line(Carrier::Tool, id, fitted_json(session, fitted, true)).size() + 64;
  for (const SpooledMessage& frame : t.unstored) {
    if (static_cast<std::int64_t>(fitted.rows.size()) == limit) break;
    // One too large goes in parts, in answers of its own.
    const std::size_t cost = frame.body.size() * 2 > most ? most + 1 : line_cost(Carrier::Tool, message_json(frame));
    if (used + cost > MCP_ANSWER_BUDGET) break;
    used += cost;
    fitted.rows.push_back(frame);
  }
  const auto pending = count_pending(session.perch);
  fitted.more = static_cast<std::int64_t>(t.unstored.size() - fitted.rows.size()) + pending.value_or(0);
  McpTakes::Answer answer;
  answer.request_id = id.dump();
  answer.unstored = fitted.rows.size();
  t.in_flight = std::move(answer);
  return Taken{tool_result(fitted_json(session, fitted, true))};
}

// Reads up to `limit` pending messages that fit one answer under the reader
// lock, waiting up to `lock_wait` for it, as the answer to request `id`: the
// rows stay in flight, the lock held, until mcp_answer_written.
std::variant<Taken, Busy> take(McpSession& session, const Json& id, std::int64_t limit,
                               std::chrono::milliseconds lock_wait) {
  McpTakes& t = takes(session);
  release(t);  // an answer never said to be written: its rows stay pending
  if (!t.unstored.empty()) return take_unstored(session, id, limit);
  const Taken none{.result = tool_result({{"messages", Json::array()}}), .news = false};
  if (!path_exists(session.perch)) return none;  // reading creates no perch
  auto lock = lock_perch_file(session.perch, READER_LOCK_FILE, lock_wait);
  if (!lock) {
    if (lock.error().code == AgentErrorCode::ReaderBusy) return Busy{lock.error().holder_pid};
    return Taken{tool_error(lock.error().message)};
  }
  const std::filesystem::path file = session.perch / "spool.db";
  if (!path_exists(file)) return none;
  if (auto held = hold_takes_spool(session, t); !held)
    return Taken{tool_error("cannot open the spool of " + session.owl + ": " + to_string(held.error()))};
  Spool& spool = t.spool;
  // From the settled rows on; from the start when nothing is pending after
  // them. One read transaction: the rows and the count are of one moment.
  std::int64_t from = t.settled;
  std::expected<Fitted, DbError> fitted;
  read_at_once(spool, [&] {
    fitted = fit(
        session, Carrier::Tool, id, limit, true,
        [&](std::int64_t most, const RowVisitor& visit) {
          bool any = false;
          auto counted = [&](SpooledMessage& row) {
            any = true;
            return visit(row);
          };
          auto read = read_spool_each(spool, {.limit = most, .after_id = from}, counted);
          if (read && !any && from > 0) {
            from = 0;
            read = read_spool_each(spool, {.limit = most}, visit);
          }
          return read;
        },
        [&] { return count_pending_after(spool, from); });
  });
  if (!fitted)
    return Taken{tool_error("cannot read the spool of " + session.owl + ": " + to_string(fitted.error()))};
  Taken taken{.result = tool_result(fitted_json(session, *fitted, true)), .news = !fitted->rows.empty()};
  for (const Json& name : fitted->too_large) {
    const std::int64_t named = name["id"].get<std::int64_t>();
    if (std::ranges::find(t.told, named) != t.told.end()) continue;
    t.told.push_back(named);
    taken.news = true;
  }
  if (fitted->rows.empty()) return taken;
  McpTakes::Answer answer{.request_id = id.dump(), .spool = file_identity(file), .rows = {}};
  for (const SpooledMessage& row : fitted->rows)
    answer.rows.push_back({row.id, row.from_id, row.created_at, static_cast<std::int64_t>(row.body.size())});
  // Every pending row after `from` up to the last one carried was looked
  // at: carried, or named as too large and left pending.
  answer.settles = answer.rows.back().id;
  for (const Json& name : fitted->too_large)
    answer.settles = std::min(answer.settles, name["id"].get<std::int64_t>() - 1);
  t.lock = std::move(*lock);
  t.in_flight = std::move(answer);
  return taken;
}

// Puts the rows of `answer` back to pending where they are still as it
// took them: delivered, in the same file, with the same sender, time and
// length. On success returns how many; on failure the error.
std::expected<std::int64_t, DbError> return_to_pending(const std::filesystem::path& perch,
                                                       const McpTakes::Answer& answer) {
  if (!answer.spool || file_identity(perch / "spool.db") != answer.spool) return 0;
  Spool spool = spool_handle(perch);
  return unmark_delivered(spool, answer.rows);
}

std::string busy_text(const McpSession& session, const Busy& busy) {
  return "the messages of " + session.owl + " are being read by " +
         (busy.holder_pid ? "process " + std::to_string(busy.holder_pid) : std::string("another process")) +
         " (qel recv, qel hook or another qel mcp): nothing was taken; try again, or use "
         "wait_for_messages, which waits for it";
}

// The part of pending row `id`'s body from `offset` on that fits one
// answer, cut before a UTF-8 sequence rather than within it; nullopt when
// the row is not pending (taken, deferred, expired, or never stored).
std::expected<std::optional<MessagePart>, DbError> read_part(Spool& spool, std::int64_t id,
                                                             std::int64_t offset) {
  // Every byte takes at least one in each copy of a tool result; one byte
  // more than a part holds tells where a sequence begins.
  constexpr std::size_t most = MCP_ANSWER_BUDGET - ANSWER_ROOM;
  auto read = read_body_part(spool, id, offset, static_cast<std::int64_t>(most / 2 + 1));
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  const std::string bytes = std::move((*read)->row.body);
  MessagePart part{.row = std::move((*read)->row), .offset = offset, .size = (*read)->size};
  fit_part(part.row, bytes);
  return part;
}

// read_message: the part of pending message `id` from `offset` on. Its last
// part, unless `peek`, takes it, read under the reader lock: in flight, as
// an answer's rows are, until mcp_answer_written marks it.
Json read_message_part(McpSession& session, const Json& request_id, std::int64_t id,
                       std::int64_t offset, bool peek) {
  McpTakes& t = takes(session);
  release(t);  // an answer never said to be written: its rows stay pending
  const std::string not_pending = "message " + std::to_string(id) + " of " + session.owl +
                                  " is not pending: taken, expired, deferred or never stored";
  const std::filesystem::path file = session.perch / "spool.db";
  if (!path_exists(file)) return tool_error(not_pending);  // reading creates no perch
  std::optional<FileLock> lock;
  if (!peek) {
    auto locked = lock_perch_file(session.perch, READER_LOCK_FILE, MCP_READER_LOCK_WAIT);
    if (!locked) {
      if (locked.error().code == AgentErrorCode::ReaderBusy)
        return tool_error(busy_text(session, Busy{locked.error().holder_pid}));
      return tool_error(locked.error().message);
    }
    lock = std::move(*locked);
  }
  auto spool = hold_spool(session.perch);
  if (!spool) return tool_error("cannot open the spool of " + session.owl + ": " + to_string(spool.error()));
  auto part = read_part(*spool, id, offset);
  if (!part) return tool_error("cannot read the spool of " + session.owl + ": " + to_string(part.error()));
  if (!*part) return tool_error(not_pending);
  if (offset > (*part)->size)
    return tool_error("offset " + std::to_string(offset) + " lies past the end of message " +
                      std::to_string(id) + ", of " + std::to_string((*part)->size) + " bytes");
  Json out = part_json(**part);
  if (!peek && !out["truncated"].get<bool>()) {
    const SpooledMessage& row = (*part)->row;
    McpTakes::Answer answer{.request_id = request_id.dump(), .spool = file_identity(file), .rows = {}};
    answer.rows.push_back({row.id, row.from_id, row.created_at, (*part)->size});
    t.lock = std::move(*lock);
    t.spool = std::move(*spool);  // which marks it
    t.in_flight = std::move(answer);
  }
  return tool_result(std::move(out));
}

Json send(McpSession& session, const std::string& to, const std::string& body,
          std::int64_t ttl_seconds) {
  auto delivered = session.sender
                       ? try_deliver_message(*session.sender, to, session.owl, body, ttl_seconds)
                       : try_deliver_message(to, session.owl, body, ttl_seconds);
  // After a failed commit the row may be stored: a caller told "not
  // delivered" would send it again.
  if (!delivered && delivered.error().may_be_stored())
    return tool_error("message to " + to + " may not have been stored: " +
                      to_string(delivered.error()));
  if (!delivered)
    return tool_error("message not delivered to " + to + ": " + to_string(delivered.error()));
  if (delivered->route == DeliveryRoute::Live) {
    Json live = delivery_object(*delivered);
    // A frame carries no TTL: the running owl stores it without one.
    if (ttl_seconds > 0) live["note"] = "delivered live; the TTL applies only to spooled messages";
    return tool_result(std::move(live));
  }
  return tool_result(delivery_object(*delivered));
}

// The overview of qel status: every owl with a perch or a registry row.
Json owls_result(const McpSession& session) {
  const HomeStatus status = home_status();
  if (status.registry_error)
    return tool_error("cannot read the registry: " + to_string(*status.registry_error));
  Json list = Json::array();
  for (const OwlStatus& owl : status.owls) {
    list.push_back(owl_object(owl, status.now));
  }
  Json server = {{"owl", session.owl}, {"receiving", session.watching.empty()}};
  if (!session.watching.empty()) server["watching_because"] = session.watching;
  return tool_result({{"owls", std::move(list)}, {"server", std::move(server)}});
}

// The progressToken of a request, as JSON text; empty when it has none.
std::string progress_token(const Json& params) {
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return {};
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return {};
  return token->dump();
}

// A tool's arguments that its inputSchema refuses: said in a tool result,
// which the model reads and can correct, where a protocol error would reach
// only the client.
Json argument_error(const Refusal& refusal) { return tool_error("invalid arguments: " + refusal.message); }

// A wait_for_messages past its checks: the answer, or nothing when it waits.
std::optional<Json> start_wait(McpSession& session, const Json& id, const Json& params,
                               std::int64_t timeout, std::int64_t limit, McpClock::time_point now) {
  auto taken = take(session, id, limit, std::chrono::milliseconds(0));
  if (Taken* answer = std::get_if<Taken>(&taken)) {
    if (answer->news) return std::move(answer->result);
  } else {
    takes(session).retry = now + MCP_READER_LOCK_WAIT;
  }
  if (timeout == 0) return tool_result({{"messages", Json::array()}});
  session.waits.push_back({.request_id = id.dump(),
                           .limit = limit,
                           .deadline = now + std::chrono::seconds(timeout),
                           .progress_token = progress_token(params),
                           .next_progress = now + MCP_PROGRESS_INTERVAL});
  return std::nullopt;
}

// tools/call: the answer, or nothing when the call now waits.
std::expected<std::optional<Json>, Refusal> call_tool(McpSession& session, const Json& id,
                                                      const Json& params, McpClock::time_point now) {
  const auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    return std::unexpected(invalid_params("tools/call needs the tool's name"));
  const std::string name = name_it->get<std::string>();
  Json args = Json::object();
  if (const auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(invalid_params("arguments must be an object"));
    args = *it;
  }
  if (name == "send_message") {
    if (auto r = unknown_member(args, {"to", "body", "ttl_seconds"})) return argument_error(*r);
    auto to = string_arg(args, "to");
    if (!to) return argument_error(to.error());
    auto body = string_arg(args, "body");
    if (!body) return argument_error(body.error());
    auto ttl = integer_arg(args, "ttl_seconds", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (!ttl) return argument_error(ttl.error());
    return send(session, *to, *body, *ttl);
  }
  if (name == "fetch_messages" || name == "peek_messages") {
    const bool fetching = name == "fetch_messages";
    if (auto r = fetching ? unknown_member(args, {"limit", "peek"}) : unknown_member(args, {"limit"}))
      return argument_error(*r);
    auto limit = integer_arg(args, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT);
    if (!limit) return argument_error(limit.error());
    auto peeking = bool_arg(args, "peek", !fetching);
    if (!peeking) return argument_error(peeking.error());
    if (*peeking) return peek(session, id, *limit);
    auto taken = take(session, id, *limit, MCP_READER_LOCK_WAIT);
    if (const Busy* busy = std::get_if<Busy>(&taken)) return tool_error(busy_text(session, *busy));
    return std::get<Taken>(std::move(taken)).result;
  }
  if (name == "wait_for_messages") {
    if (auto r = unknown_member(args, {"timeout_seconds", "limit"})) return argument_error(*r);
    auto timeout =
        integer_arg(args, "timeout_seconds", MCP_DEFAULT_WAIT_SECONDS, 0, MCP_MAX_WAIT_SECONDS);
    if (!timeout) return argument_error(timeout.error());
    auto limit = integer_arg(args, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT);
    if (!limit) return argument_error(limit.error());
    return start_wait(session, id, params, *timeout, *limit, now);
  }
  if (name == "read_message") {
    if (auto r = unknown_member(args, {"id", "offset", "peek"})) return argument_error(*r);
    if (!args.contains("id")) return argument_error(invalid_params("id is required"));
    auto message = integer_arg(args, "id", 0, 1, std::numeric_limits<std::int64_t>::max());
    if (!message) return argument_error(message.error());
    auto offset = integer_arg(args, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (!offset) return argument_error(offset.error());
    auto peeking = bool_arg(args, "peek", false);
    if (!peeking) return argument_error(peeking.error());
    return read_message_part(session, id, *message, *offset, *peeking);
  }
  if (name == "list_owls") {
    if (auto r = unknown_member(args, {})) return argument_error(*r);
    return owls_result(session);
  }
  return std::unexpected(invalid_params("unknown tool \"" + name + "\""));
}

// ---------------------------------------------------------------------------
// Resources

Json inbox_resource() {
  return {{"uri", MCP_INBOX_URI},
          {"name", "inbox"},
          {"description", "The messages waiting for this owl, oldest first (at most 1000, and as "
                          "many as fit one answer), read without taking them."},
          {"mimeType", "application/json"}};
}

std::expected<std::string, Refusal> inbox_uri(const Json& params) {
  const auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) return std::unexpected(invalid_params("uri is required"));
  if (*uri != MCP_INBOX_URI)
    return std::unexpected(invalid_params("unknown resource \"" + uri->get<std::string>() + "\""));
  return uri->get<std::string>();
}

std::expected<Json, Refusal> read_inbox(const McpSession& session, const Json& id, const Json& params) {
  auto uri = inbox_uri(params);
  if (!uri) return std::unexpected(uri.error());
  auto fitted = look(session, Carrier::Resource, id, INBOX_LIMIT);
  if (!fitted)
    return std::unexpected(Refusal{INTERNAL_ERROR, "cannot read the spool of " + session.owl + ": " +
                                                       to_string(fitted.error())});
  return inbox_contents(fitted_json(session, *fitted, false));
}

// ---------------------------------------------------------------------------
// Requests

Json initialize(McpSession& session, const Json& params) {
  const auto asked = params.find("protocolVersion");
  std::string version(MCP_LATEST_VERSION);
  if (asked != params.end() && asked->is_string()) {
    const std::string text = asked->get<std::string>();
    if (std::ranges::find(SUPPORTED_VERSIONS, text) != std::end(SUPPORTED_VERSIONS)) version = text;
  }
  session.initialized = true;
  session.protocol_version = version;
  std::string instructions =
      "You are the owl \"" + session.owl +
      "\" of qel, which carries messages between coding agents. send_message sends to another "
      "owl by its id. wait_for_messages blocks until a message for you arrives and returns it "
      "(use it instead of polling); fetch_messages returns what is waiting now. A message "
      "returned by either is taken: it will not be returned again. peek_messages only looks at "
      "what is waiting. list_owls shows which owls exist and which are running.";
  return {{"protocolVersion", version},
          {"capabilities",
           {{"tools", Json::object()}, {"resources", {{"subscribe", true}}}, {"logging", Json::object()}}},
          {"serverInfo", {{"name", "qel"}, {"version", session.server_version}}},
          {"instructions", instructions}};
}

// A request's answer, or nothing for a wait that goes on.
std::expected<std::optional<Json>, Refusal> answer(McpSession& session, const std::string& method,
                                                   const Json& id, const Json& params,
                                                   McpClock::time_point now) {
  if (method == "initialize") {
    if (session.initialized) return std::unexpected(Refusal{INVALID_REQUEST, "already initialized"});
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string())
      return std::unexpected(invalid_params("initialize needs a protocolVersion"));
    return initialize(session, params);
  }
  if (method == "ping") return Json::object();
  if (!session.initialized)
    return std::unexpected(Refusal{INVALID_REQUEST, "not initialized: send initialize first"});
  if (method == "tools/list") return tool_list();
  if (method == "tools/call") return call_tool(session, id, params, now);
  if (method == "resources/list") return Json{{"resources", Json::array({inbox_resource()})}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "resources/read") return read_inbox(session, id, params);
  if (method == "logging/setLevel") {
    const auto level = params.find("level");
    if (level == params.end() || !level->is_string() ||
        std::ranges::find(LOG_LEVELS, level->get<std::string>()) == std::end(LOG_LEVELS))
      return std::unexpected(invalid_params("level must be one of debug, info, notice, warning, "
                                            "error, critical, alert, emergency"));
    session.log_level = level->get<std::string>();
    return Json::object();
  }
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    if (auto uri = inbox_uri(params); !uri) return std::unexpected(uri.error());
    session.subscribed = method == "resources/subscribe";
    return Json::object();
  }
  return std::unexpected(Refusal{METHOD_NOT_FOUND, "method not found: " + method});
}

// A cancellation names a request still waiting, which then ends with no
// answer; or, failing that, one answered already whose answer the client
// will drop unread, the last one answered with that id: what it took goes
// back to pending.
void cancelled(McpSession& session, const Json& params, McpClock::time_point now) {
  const auto request = params.find("requestId");
  if (request == params.end()) return;
  const std::string id = request->dump();
  if (std::erase_if(session.waits, [&](const McpWait& w) { return w.request_id == id; }) > 0) return;
  if (!session.takes) return;
  auto& written = session.takes->written;
  const auto answered = std::find_if(written.rbegin(), written.rend(),
                                     [&](const McpTakes::Answer& a) { return a.request_id == id; });
  if (answered == written.rend()) return;
  const McpTakes::Answer answer = std::move(*answered);
  written.erase(std::next(answered).base());
  // A client that gave up on the request cancels as it gives up; one this
  // late more likely follows an answer it did read (a client may abort a
  // request after its end, and still send the cancellation), and putting
  // the rows back would show them twice.
  if (now - answer.written_at > MCP_CANCEL_WINDOW) return;
  // A notification has no answer to carry a failure: the rows stay taken.
  auto undone = return_to_pending(session.perch, answer);
  if (undone && *undone > 0) session.takes->settled = 0;
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// What the client is to hear of watching, once it is ready for it.
McpOutput watching_told(const McpSession& session) {
  if (!session.client_ready || session.watching.empty()) return {};
  const auto rank = [](std::string_view level) { return std::ranges::find(LOG_LEVELS, level) - std::begin(LOG_LEVELS); };
  if (rank("warning") < rank(session.log_level)) return {};
  return {notification("notifications/message",
                       {{"level", "warning"},
                        {"logger", "qel"},
                        {"data", "not receiving as " + session.owl + ": " + session.watching +
                                     "; messages sent to it are looked for in its spool"}})};
}

// `line` with each escape of a lone surrogate ("\ud800" without its pair),
// which JSON's grammar allows and the parser refuses, made U+FFFD, as a
// decoder takes what it cannot decode; nullopt when it holds none.
std::optional<std::string> lone_surrogates_replaced(std::string_view line) {
  auto unit_at = [&](std::size_t at) -> std::optional<unsigned> {
    unsigned unit = 0;
    if (at + 4 > line.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(line.data() + at, line.data() + at + 4, unit, 16);
    if (ec != std::errc() || end != line.data() + at + 4) return std::nullopt;
    return unit;
  };
  auto escape_at = [&](std::size_t at) {
    return at + 1 < line.size() && line[at] == '\\' && line[at + 1] == 'u' ? unit_at(at + 2)
                                                                           : std::nullopt;
  };
  std::string out;
  bool replaced = false, in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\' || i + 1 == line.size()) {
      out += c;
      continue;
    }
    std::size_t length = 2;  // an escape other than \u, or one the parser refuses anyway
    if (const auto unit = escape_at(i)) {
      length = 6;
      bool lone = *unit >= 0xDC00 && *unit <= 0xDFFF;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = escape_at(i + 6);
        lone = !low || *low < 0xDC00 || *low > 0xDFFF;
        if (!lone) length = 12;
      }
      if (lone) {
        out += "\\ufffd";
        replaced = true;
        i += length - 1;
        continue;
      }
    }
    out.append(line.substr(i, length));
    i += length - 1;
  }
  if (!replaced) return std::nullopt;
  return out;
}

// A line as parsed: its arrays and objects nested deeper than
// MCP_MAX_DEPTH are left out, so that nothing recursive (a copy, a dump, a
// comparison) ever meets them.
struct Parsed {
  Json message;          // discarded when the line is not JSON
  bool too_deep = false;  // something was left out
  bool names_id = false;  // the top object has a member "id", whatever its value
};

Parsed parse_bounded(std::string_view line) {
  Parsed parsed;
  // The parser itself keeps its levels on the heap; only the tree it
  // builds would be walked recursively.
  const Json::parser_callback_t bound = [&](int depth, Json::parse_event_t event, Json& value) {
    using Event = Json::parse_event_t;
    if (depth == 1 && event == Event::key && value == "id") parsed.names_id = true;
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= MCP_MAX_DEPTH) {
      parsed.too_deep = true;
      return false;
    }
    return true;
  };
  parsed.message = Json::parse(line, bound, false);
  return parsed;
}

// Parses a line as JSON, lone surrogates taken as U+FFFD.
Parsed parse_line(std::string_view line) {
  Parsed parsed = parse_bounded(line);
  if (!parsed.message.is_discarded()) return parsed;
  if (auto repaired = lone_surrogates_replaced(line)) return parse_bounded(*repaired);
  return parsed;
}

// The id of a request that is JSON but for text that is not UTF-8, so that
// its client hears of the failure instead of waiting; null when it has
// none. Every byte of a multi-byte sequence lies within a string, so with
// each made ASCII the rest reads as it was.
Json id_beside_bad_text(std::string_view line) {
  if (is_valid_utf8(line)) return nullptr;
  std::string ascii(line);
  for (char& c : ascii)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  const Json message = parse_line(ascii).message;
  if (!message.is_object()) return nullptr;
  const auto id = message.find("id");
  return id != message.end() && valid_id(*id) && message.contains("method") ? *id : Json(nullptr);
}

// Reads, as far as the text goes, the id of the top object: the value of
// its member "id" when that is an integer or a string.
class IdReader : public nlohmann::json_sax<Json> {
 public:
  Json id = nullptr;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override { return scalar(value); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    at_id_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(Json value = nullptr) {
    if (at_id_ && valid_id(value)) id = std::move(value);
    at_id_ = false;
    return true;
  }
  bool open() {
    at_id_ = false;
    // Only the top object's members matter, and nothing is kept of the
    // levels below it.
    return ++depth_ <= MCP_MAX_DEPTH;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool at_id_ = false;
};

}  // namespace

McpOutput mcp_line_too_long(std::string_view head) {
  IdReader reader;
  (void)Json::sax_parse(head, &reader, nlohmann::detail::input_format_t::json, false);
  return {error_response(reader.id, INVALID_REQUEST,
                         "not a JSON-RPC 2.0 request: the line is longer than " +
                             std::to_string(MCP_MAX_LINE) + " bytes, and was not read")};
}

void mcp_hold_stores(McpSession& session) {
  session.sender.emplace();
  try {
    (void)hold_registry(session.sender->registry, owlery_dir());
  } catch (const std::exception&) {  // no home: the calls will say so
  }
  if (auto spool = hold_spool(session.perch)) session.own_spool = std::move(*spool);
}

McpOutput mcp_handle_line(McpSession& session, std::string_view line, McpClock::time_point now) {
  Parsed parsed = parse_line(line);
  Json& message = parsed.message;
  if (message.is_discarded()) {
    const Json id = id_beside_bad_text(line);
    if (!id.is_null()) return {error_response(id, PARSE_ERROR, "parse error: the text is not UTF-8")};
    return {error_response(nullptr, PARSE_ERROR, "parse error: not JSON")};
  }
  if (parsed.too_deep) {
    const std::string refused = "not a JSON-RPC 2.0 request: arrays and objects nested more than " +
                                std::to_string(MCP_MAX_DEPTH) + " levels deep";
    const auto id = message.find("id");
    if (id != message.end() && valid_id(*id)) return {error_response(*id, INVALID_REQUEST, refused)};
    // A notification is answered by nothing, not even an error.
    const auto method = message.find("method");
    if (!parsed.names_id && method != message.end() && method->is_string()) return {};
    return {error_response(nullptr, INVALID_REQUEST, refused)};
  }
  if (!message.is_object()) return {error_response(nullptr, INVALID_REQUEST, "not a JSON-RPC message")};
  const auto id = message.find("id");
  const auto method = message.find("method");
  const bool has_id = id != message.end();
  if (method == message.end() && has_id && (message.contains("result") || message.contains("error")))
    return {};  // a client's answer: this server asks nothing
  const Json reply_id = has_id && valid_id(*id) ? *id : Json(nullptr);
  if (message.value("jsonrpc", Json()) != "2.0" || method == message.end() || !method->is_string() ||
      (has_id && !valid_id(*id)))
    return {error_response(reply_id, INVALID_REQUEST, "not a JSON-RPC 2.0 request")};
  Json params = Json::object();
  if (const auto it = message.find("params"); it != message.end()) {
    if (!it->is_object()) {
      if (!has_id) return {};
      return {error_response(reply_id, INVALID_PARAMS, "params must be an object")};
    }
    params = std::move(*it);
  }
  const std::string name = method->get<std::string>();
  if (!has_id) {
    if (name == "notifications/cancelled") cancelled(session, params, now);
    if (name != "notifications/initialized" || session.client_ready) return {};
    session.client_ready = true;
    return watching_told(session);
  }
  try {
    auto answered = answer(session, name, *id, params, now);
    if (!answered) return {error_response(*id, answered.error().code, answered.error().message)};
    if (!*answered) return {};
    return {response(*id, std::move(**answered))};
  } catch (const std::exception& e) {  // the fatal errors of the home and the clock
    return {error_response(*id, INTERNAL_ERROR, e.what())};
  }
}

McpOutput mcp_serve_waits(McpSession& session, McpClock::time_point now, bool arrived) {
  McpOutput out;
  if (session.waits.empty()) return out;
  McpTakes& t = takes(session);
  t.retry.reset();
  bool pending = arrived || !t.unstored.empty();
  if (!pending) {
    auto peeked = read_spool(session.perch, {.limit = 1});
    pending = !peeked || !peeked->empty();  // a failed read is said by the take
  }
  if (pending) {
    const McpWait& oldest = session.waits.front();
    Json answer;
    try {
      auto taken = take(session, Json::parse(oldest.request_id), oldest.limit, std::chrono::milliseconds(0));
      if (Taken* result = std::get_if<Taken>(&taken)) {
        if (result->news) answer = std::move(result->result);
      } else {
        t.retry = now + MCP_READER_LOCK_WAIT;
      }
    } catch (const std::exception& e) {
      answer = tool_error(e.what());
    }
    if (!answer.is_null()) {
      out.push_back(response(Json::parse(oldest.request_id), std::move(answer)));
      session.waits.erase(session.waits.begin());
      if (mcp_answer_in_flight(session)) return out;  // the others once it is written
    }
  }
  for (auto it = session.waits.begin(); it != session.waits.end();) {
    if (now >= it->deadline) {
      out.push_back(response(Json::parse(it->request_id), tool_result({{"messages", Json::array()}})));
      it = session.waits.erase(it);
      continue;
    }
    if (!it->progress_token.empty() && now >= it->next_progress) {
      ++it->progress;
      out.push_back(notification("notifications/progress",
                                 {{"progressToken", Json::parse(it->progress_token)},
                                  {"progress", it->progress},
                                  {"message", "waiting for messages"}}));
      it->next_progress += MCP_PROGRESS_INTERVAL;
    }
    ++it;
  }
  return out;
}

bool mcp_answer_in_flight(const McpSession& session) {
  return session.takes && session.takes->in_flight;
}

std::expected<void, std::string> mcp_answer_written(McpSession& session, bool written,
                                                    McpClock::time_point now) {
  if (!mcp_answer_in_flight(session)) return {};
  McpTakes& t = *session.takes;
  McpTakes::Answer answer = std::move(*t.in_flight);
  std::expected<void, std::string> result;
  if (written && (answer.unstored > 0 || answer.unstored_to > 0)) {
    // Handed over: what the receiver stores of them is stored as delivered.
    t.unstored.erase(t.unstored.begin(), t.unstored.begin() + static_cast<std::ptrdiff_t>(answer.unstored));
    t.unstored_offset = answer.unstored > 0 ? 0 : answer.unstored_to;
  } else if (written) {
    std::vector<std::int64_t> ids;
    for (const McpTakes::Row& row : answer.rows) ids.push_back(row.id);
    Spool& spool = t.spool;
    // A row pending after the answer's keeps the marker as it is. Else, as
    // take_pending keeps it: an append after the removal writes it again,
    // and what stays pending is looked for after the mark.
    auto beyond = read_spool(spool, {.limit = 1, .after_id = ids.back()});
    const bool more = beyond && !beyond->empty();
    std::error_code ignored;
    if (!more) std::filesystem::remove(session.perch / ".has-messages", ignored);
    auto marked = mark_delivered(spool, ids);
    if (marked) t.settled = answer.settles;
    if (!more) {
      auto left = read_spool(spool, {.limit = 1, .after_id = t.settled});
      if (left && left->empty() && t.settled > 0) left = read_spool(spool, {.limit = 1});
      if (!marked || !left || !left->empty()) mark_has_messages(session.perch);
    }
    if (!marked) {
      result = std::unexpected("cannot mark " + std::to_string(ids.size()) + " messages of " +
                               session.owl + " delivered, which stay pending: " +
                               to_string(marked.error()));
    } else {
      answer.written_at = now;
      t.written.push_back(std::move(answer));
      if (t.written.size() > ANSWERS_KEPT) t.written.pop_front();
    }
  }
  release(t);
  return result;
}

void mcp_hold_unstored(McpSession& session, std::string from, std::string body,
                       std::int64_t received_at) {
  takes(session).unstored.push_back(
      {.id = 0, .from_id = std::move(from), .body = std::move(body), .created_at = received_at});
}

McpOutput mcp_set_watching(McpSession& session, std::string reason) {
  if (reason == session.watching) return {};
  session.watching = std::move(reason);
  return watching_told(session);
}

McpOutput mcp_inbox_updated(const McpSession& session) {
  if (!session.subscribed) return {};
  return {notification("notifications/resources/updated", {{"uri", MCP_INBOX_URI}})};
}

std::optional<McpClock::time_point> mcp_next_deadline(const McpSession& session) {
  std::optional<McpClock::time_point> next;
  for (const McpWait& w : session.waits) {
    McpClock::time_point t = w.deadline;
    if (!w.progress_token.empty()) t = std::min(t, w.next_progress);
    if (!next || t < *next) next = t;
  }
  if (next && session.takes && session.takes->retry) next = std::min(*next, *session.takes->retry);
  return next;
}

}  // namespace qel
