// The tools, their schemas and results, the inbox resource, and how many
// messages one answer carries.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/json_objects.h"
#include "mcp/internal.h"
#include "mcp/mcp.h"
#include "platform/files.h"
#include "qel/delivery.h"
#include "qel/json.h"
#include "qel/owlery.h"
#include "qel/sender.h"
#include "qel/spool.h"
#include "qel/status.h"

namespace qel {
namespace {

// Refuses members other than `known`, which an input schema does not allow.
std::optional<McpRefusal> unknown_member(const Json& args,
                                         std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : args.items())
    if (std::find(known.begin(), known.end(), name) == known.end())
      return mcp_invalid_params("unknown argument \"" + name + "\"");
  return std::nullopt;
}

// An integer argument within [low, high]; `fallback` when absent. A number
// with no fraction (20.0) counts as an integer, as JSON Schema has it.
std::expected<std::int64_t, McpRefusal> integer_arg(const Json& args, const char* name,
                                                    std::int64_t fallback, std::int64_t low,
                                                    std::int64_t high) {
  const auto it = args.find(name);
  if (it == args.end()) return fallback;
  auto out_of_range = [&] {
    return std::unexpected(mcp_invalid_params(std::string(name) + " must lie between " +
                                              std::to_string(low) + " and " +
                                              std::to_string(high)));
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
  // Every double past 2^63 is whole, and within it the round trip through
  // an integer tells a whole one (no call into libm, which the command does
  // not link).
  const double value = it->is_number_float() ? it->get<double>() : NAN;
  if (!std::isfinite(value))
    return std::unexpected(mcp_invalid_params(std::string(name) + " must be an integer"));
  if (value >= 0x1p63 || value < -0x1p63) return out_of_range();
  if (static_cast<double>(static_cast<std::int64_t>(value)) != value)
    return std::unexpected(mcp_invalid_params(std::string(name) + " must be an integer"));
  if (value < static_cast<double>(low) || value > static_cast<double>(high)) return out_of_range();
  return static_cast<std::int64_t>(value);
}

std::expected<std::string, McpRefusal> string_arg(const Json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end())
    return std::unexpected(mcp_invalid_params(std::string(name) + " is required"));
  if (!it->is_string())
    return std::unexpected(mcp_invalid_params(std::string(name) + " must be a string"));
  return it->get<std::string>();
}

std::expected<bool, McpRefusal> bool_arg(const Json& args, const char* name, bool fallback) {
  const auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (!it->is_boolean())
    return std::unexpected(mcp_invalid_params(std::string(name) + " must be true or false"));
  return it->get<bool>();
}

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

MessageFields message_fields(const SpooledMessage& row) {
  return {.id = row.id,
          .from = row.from_id,
          .body = row.body,
          .created_at = row.created_at,
          .ttl_seconds = row.ttl_seconds};
}

std::string fitted_note(const McpSession& session, const McpFitted& fitted, bool taking) {
  std::string note;
  const std::string left = taking ? ": they stay pending for the next call." : ".";
  if (fitted.more >= MCP_MORE_COUNTED)
    note = "at least " + std::to_string(MCP_MORE_COUNTED) +
           " more are pending, which did not fit in this answer (at most " +
           std::to_string(MCP_ANSWER_BUDGET) + " bytes)" + left;
  else if (fitted.more > 0)
    note = std::to_string(fitted.more) + " more pending did not fit in this answer (at most " +
           std::to_string(MCP_ANSWER_BUDGET) + " bytes)" + left;
  if (!fitted.too_large.empty()) {
    if (!note.empty()) note += ' ';
    note +=
        "The messages in too_large are too large for one answer and stay pending: "
        "read_message reads each in parts, from offset 0 and then each next_offset, and "
        "takes it with its last part" +
        std::string(taking ? "" : " (unless peek)") + "; `qel recv " + session.owl +
        "` takes them too, with every other pending message, oldest first.";
  }
  return note;
}

// The pending rows that one answer to `id` carries, read and left pending.
std::expected<McpFitted, DbError> look(const McpSession& session, McpCarrier carrier,
                                       const Json& id, std::int64_t limit) {
  const std::filesystem::path file = session.perch / "spool.db";
  if (!path_exists(file)) return McpFitted{};
  auto spool = hold_spool(session.perch, SpoolUse::ReadOnly);
  if (!spool) return std::unexpected(spool.error());
  return mcp_fit(
      session, carrier, id, limit, false,
      [&](std::int64_t most, const McpRowVisitor& visit) {
        return read_spool_each(*spool, {.limit = most}, visit);
      },
      [&](std::int64_t after) { return count_pending_after(*spool, after, MCP_MORE_COUNTED); });
}

// Reads up to `limit` pending messages, leaving them pending.
McpResult peek(const McpSession& session, const Json& id, std::int64_t limit) {
  auto fitted = look(session, McpCarrier::Tool, id, limit);
  if (!fitted)
    return mcp_tool_error("cannot read the spool of " + session.owl + ": " +
                          to_string(fitted.error()));
  return McpLine{mcp_fitted_line(session, McpCarrier::Tool, id, *fitted, false)};
}

Json send(McpSession& session, const std::string& to, const std::string& body,
          std::int64_t ttl_seconds) {
  auto delivered = session.sender
                       ? try_deliver_message(*session.sender, to, session.owl, body, ttl_seconds)
                       : try_deliver_message(to, session.owl, body, ttl_seconds);
  // After a failed commit the row may be stored: a caller told "not
  // delivered" would send it again.
  if (!delivered && delivered.error().may_be_stored())
    return mcp_tool_error("message to " + to +
                          " may not have been stored: " + to_string(delivered.error()));
  if (!delivered)
    return mcp_tool_error("message not delivered to " + to + ": " + to_string(delivered.error()));
  if (delivered->route == DeliveryRoute::Live) {
    Json live = delivery_object(*delivered);
    // A frame carries no TTL: the running owl stores it without one.
    if (ttl_seconds > 0) live["note"] = "delivered live; the TTL applies only to spooled messages";
    return mcp_tool_result(std::move(live));
  }
  return mcp_tool_result(delivery_object(*delivered));
}

// The overview of qel status: every owl with a perch or a registry row.
Json owls_result(const McpSession& session) {
  const HomeStatus status = home_status();
  if (status.registry_error)
    return mcp_tool_error("cannot read the registry: " + to_string(*status.registry_error));
  Json list = Json::array();
  for (const OwlStatus& owl : status.owls) {
    list.push_back(owl_object(owl, status.now));
  }
  Json server = {{"owl", session.owl}, {"receiving", session.watching.empty()}};
  if (!session.watching.empty()) server["watching_because"] = session.watching;
  return mcp_tool_result({{"owls", std::move(list)}, {"server", std::move(server)}});
}

// A tool's arguments that its inputSchema refuses: said in a tool result,
// which the model reads and can correct, where a protocol error would reach
// only the client.
Json argument_error(const McpRefusal& refusal) {
  return mcp_tool_error("invalid arguments: " + refusal.message);
}

}  // namespace

Json mcp_tool_list() {
  Json tools = Json::array();
  tools.push_back(
      tool("send_message", "Send a message",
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
        {{"type", "integer"},
         {"minimum", 0},
         {"default", 0},
         {"description", "the first byte to read"}}},
       {"peek", {{"type", "boolean"}, {"default", false}, {"description", "leave it pending"}}}},
      Json::array({"id"}), part_schema(), {}));
  tools.push_back(
      tool("list_owls", "List owls",
           "Every owl known here, as qel status shows them: whether it is running (live), where "
           "it listens, and how many messages wait in its spool.",
           Json::object(), Json::array(), json_schema(JsonObject::OwlList),
           {.read_only = true, .idempotent = true}));
  return {{"tools", std::move(tools)}};
}

Json mcp_tool_result(Json structured) {
  Json text = {{"type", "text"}, {"text", mcp_dump(structured)}};
  return {{"content", Json::array({std::move(text)})},
          {"structuredContent", std::move(structured)}};
}

Json mcp_tool_error(std::string_view message) {
  return {{"content", Json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

Json mcp_message_json(const SpooledMessage& row) { return message_object(message_fields(row)); }

std::string mcp_message_text(const SpooledMessage& row) {
  return message_json(message_fields(row));
}

McpItem mcp_item(std::string text) {
  McpItem item{.text = std::move(text), .escaped = {}};
  item.escaped.reserve(item.text.size() + item.text.size() / 8);
  append_json_escaped(item.escaped, item.text);
  return item;
}

std::string mcp_fitted_line(const McpSession& session, McpCarrier carrier, const Json& id,
                            const McpFitted& fitted, bool taking) {
  // The structured content is {"messages":[` the messages `]` and the
  // rest}: in a tool result once as it is and once escaped within the
  // text, in the inbox only escaped, as mcp_response(id,
  // mcp_tool_result(structured)) or the inbox's contents dump them.
  constexpr std::string_view HEAD = "{\"messages\":[";
  std::string tail = "]";
  if (fitted.more > 0) {
    tail += ",\"more\":";
    tail += std::to_string(fitted.more);
  }
  if (!fitted.too_large.empty()) {
    tail += ",\"too_large\":";
    tail += mcp_dump(fitted.too_large);
  }
  if (fitted.more > 0 || !fitted.too_large.empty()) {
    tail += ",\"note\":";
    append_json_string(tail, fitted_note(session, fitted, taking));
  }
  tail += '}';
  std::string head_escaped, tail_escaped;
  append_json_escaped(head_escaped, HEAD);
  append_json_escaped(tail_escaped, tail);
  const bool tool = carrier == McpCarrier::Tool;
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + mcp_dump(id);
  line += tool ? ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\""
               : ",\"result\":{\"contents\":[{\"uri\":\"qel://inbox\",\"mimeType\":"
                 "\"application/json\",\"text\":\"";
  // One allocation for the whole line: answers run to megabytes.
  std::size_t size = line.size() + head_escaped.size() + tail_escaped.size() + 64;
  for (const McpItem& m : fitted.messages)
    size += m.escaped.size() + 1 + (tool ? m.text.size() + 1 : 0);
  if (tool) size += HEAD.size() + tail.size();
  line.reserve(size);
  line += head_escaped;
  for (std::size_t i = 0; i < fitted.messages.size(); ++i) {
    if (i > 0) line += ',';
    line += fitted.messages[i].escaped;
  }
  line += tail_escaped;
  if (!tool) {
    line += "\"}]}}";
    return line;
  }
  line += "\"}],\"structuredContent\":";
  line += HEAD;
  for (std::size_t i = 0; i < fitted.messages.size(); ++i) {
    if (i > 0) line += ',';
    line += fitted.messages[i].text;
  }
  line += tail;
  line += "}}";
  return line;
}

// The bytes that `item` adds to an answer's line as one member of an array
// there, its comma counted: in a tool result once as JSON and once escaped
// within the text, in the inbox only escaped.
std::size_t mcp_line_cost(McpCarrier carrier, const McpItem& item) {
  return carrier == McpCarrier::Tool ? item.text.size() + item.escaped.size() + 2
                                     : item.escaped.size() + 1;
}

// The pending rows, oldest first, that one answer to `id` carries whole:
// read one at a time through `each`, so that a message too large to carry
// costs no more memory than itself. At most `limit` rows are looked at;
// those too large are named instead. `pending` counts the rows `each` reads
// through, for `more`.
std::expected<McpFitted, DbError> mcp_fit(const McpSession& session, McpCarrier carrier,
                                          const Json& id, std::int64_t limit, bool taking,
                                          const McpReadEach& each, const McpCountAfter& pending) {
  McpFitted fitted;
  // The envelope as large as it can grow, but for the names: with the
  // longest count and the longer of the two notes.
  std::size_t used = 0;
  for (const std::int64_t more : {MCP_MORE_COUNTED - 1, MCP_MORE_COUNTED}) {
    const McpFitted widest{.messages = {},
                           .rows = {},
                           .too_large = Json::array({{{"id", 0}, {"from", ""}, {"size", 0}}}),
                           .more = more};
    used = std::max(used, mcp_fitted_line(session, carrier, id, widest, taking).size());
  }
  const std::size_t copies = carrier == McpCarrier::Tool ? 2 : 1;
  std::int64_t looked = 0;
  std::int64_t last = 0;  // the id of the last message the answer carries or names
  bool full = false;      // the budget ended the answer
  auto read = each(limit, [&](SpooledMessage& message) {
    ++looked;
    // Every byte of a body takes at least one in each copy: a body that
    // large is never put in JSON only to be measured.
    constexpr std::size_t most = MCP_ANSWER_BUDGET - ANSWER_ROOM;
    McpItem item;
    if (message.body.size() * copies <= most) item = mcp_item(mcp_message_text(message));
    const std::size_t cost = item.text.empty() ? most + 1 : mcp_line_cost(carrier, item);
    if (cost > most) {
      Json name = {{"id", message.id},
                   {"from", message.from_id},
                   {"size", static_cast<std::int64_t>(message.body.size())}};
      const std::size_t named = mcp_line_cost(carrier, mcp_item(mcp_dump(name)));
      if (used + named > MCP_ANSWER_BUDGET) {
        full = true;
        return false;
      }
      used += named;
      last = message.id;
      fitted.too_large.push_back(std::move(name));
      return true;
    }
    if (used + cost > MCP_ANSWER_BUDGET) {
      full = true;
      return false;
    }
    used += cost;
    last = message.id;
    fitted.messages.push_back(std::move(item));
    fitted.rows.push_back({message.id, std::move(message.from_id), message.created_at,
                           static_cast<std::int64_t>(message.body.size())});
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (!full && looked < limit) return fitted;  // every pending row looked at
  // The rows looked at are the first pending ones: the rest lie after the
  // last of them the answer holds.
  auto counted = pending(last);
  if (!counted) return std::unexpected(counted.error());
  fitted.more = std::min(*counted, MCP_MORE_COUNTED);
  return fitted;
}

// tools/call: the answer, or nothing when the call now waits.
std::expected<std::optional<McpResult>, McpRefusal> mcp_call_tool(McpSession& session,
                                                                  const Json& id,
                                                                  const Json& params,
                                                                  McpClock::time_point now) {
  const auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    return std::unexpected(mcp_invalid_params("tools/call needs the tool's name"));
  const std::string name = name_it->get<std::string>();
  Json args = Json::object();
  if (const auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(mcp_invalid_params("arguments must be an object"));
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
    if (auto r =
            fetching ? unknown_member(args, {"limit", "peek"}) : unknown_member(args, {"limit"}))
      return argument_error(*r);
    auto limit = integer_arg(args, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT);
    if (!limit) return argument_error(limit.error());
    auto peeking = bool_arg(args, "peek", !fetching);
    if (!peeking) return argument_error(peeking.error());
    if (session.catch_up) session.catch_up();
    if (*peeking) return peek(session, id, *limit);
    auto taken = mcp_take(session, id, *limit, MCP_READER_LOCK_WAIT);
    if (const McpBusy* busy = std::get_if<McpBusy>(&taken))
      return mcp_tool_error(mcp_busy_text(session, *busy));
    return std::get<McpTaken>(std::move(taken)).result;
  }
  if (name == "wait_for_messages") {
    if (auto r = unknown_member(args, {"timeout_seconds", "limit"})) return argument_error(*r);
    auto timeout =
        integer_arg(args, "timeout_seconds", MCP_DEFAULT_WAIT_SECONDS, 0, MCP_MAX_WAIT_SECONDS);
    if (!timeout) return argument_error(timeout.error());
    auto limit = integer_arg(args, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT);
    if (!limit) return argument_error(limit.error());
    return mcp_start_wait(session, id, params, *timeout, *limit, now);
  }
  if (name == "read_message") {
    if (auto r = unknown_member(args, {"id", "offset", "peek"})) return argument_error(*r);
    if (!args.contains("id")) return argument_error(mcp_invalid_params("id is required"));
    auto message = integer_arg(args, "id", 0, 1, std::numeric_limits<std::int64_t>::max());
    if (!message) return argument_error(message.error());
    auto offset = integer_arg(args, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (!offset) return argument_error(offset.error());
    auto peeking = bool_arg(args, "peek", false);
    if (!peeking) return argument_error(peeking.error());
    return mcp_read_message_part(session, id, *message, *offset, *peeking);
  }
  if (name == "list_owls") {
    if (auto r = unknown_member(args, {})) return argument_error(*r);
    return owls_result(session);
  }
  return std::unexpected(mcp_invalid_params("unknown tool \"" + name + "\""));
}

Json mcp_inbox_resource() {
  return {{"uri", MCP_INBOX_URI},
          {"name", "inbox"},
          {"description",
           "The messages waiting for this owl, oldest first (at most 1000, and as "
           "many as fit one answer), read without taking them."},
          {"mimeType", "application/json"}};
}

std::expected<std::string, McpRefusal> mcp_inbox_uri(const Json& params) {
  const auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string())
    return std::unexpected(mcp_invalid_params("uri is required"));
  if (*uri != MCP_INBOX_URI)
    return std::unexpected(
        mcp_invalid_params("unknown resource \"" + uri->get<std::string>() + "\""));
  return uri->get<std::string>();
}

std::expected<McpResult, McpRefusal> mcp_read_inbox(const McpSession& session, const Json& id,
                                                    const Json& params) {
  auto uri = mcp_inbox_uri(params);
  if (!uri) return std::unexpected(uri.error());
  if (session.catch_up) session.catch_up();
  auto fitted = look(session, McpCarrier::Resource, id, INBOX_LIMIT);
  if (!fitted)
    return std::unexpected(McpRefusal{INTERNAL_ERROR, "cannot read the spool of " + session.owl +
                                                          ": " + to_string(fitted.error())});
  return McpLine{mcp_fitted_line(session, McpCarrier::Resource, id, *fitted, false)};
}

void mcp_hold_stores(McpSession& session) {
  session.sender.emplace();
  try {
    (void)hold_registry(session.sender->registry, owlery_dir());
  } catch (const std::exception&) {  // no home: the calls will say so
  }
  if (auto spool = hold_spool(session.perch)) session.own_spool = std::move(*spool);
}

}  // namespace qel
