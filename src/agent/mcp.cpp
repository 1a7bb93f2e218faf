/*
 * Answers one client's JSON-RPC 2.0 messages as an MCP server for one owl; text lines go in and
 * finished lines come out, while the transport is left to the caller. mcp_handle_line checks a
 * message's envelope and hands requests to answer, which runs a tool, reads the inbox or sets up
 * the session. A malformed request becomes a Refusal and then a JSON-RPC error, while a tool that
 * fails gives a normal result marked isError. A wait_for_messages that finds nothing is put into
 * session.waits and answered later by mcp_serve_waits, which the caller must run on arrivals and
 * by the time mcp_next_deadline names. What lasts between calls is in the McpSession, and no lock
 * guards it here, so calls on one session must not overlap.
 */
#include "qel/mcp.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <limits>
#include <utility>
#include <variant>

#include "common/db.h"
#include "common/held_delivery.h"
#include "qel/delivery.h"
#include "qel/owlery.h"
#include "qel/spool.h"
#include "qel/status.h"
#include "qel/sync_offer.h"

namespace qel {
namespace {

using Json = nlohmann::ordered_json;

// The codes JSON-RPC 2.0 reserves. A tool that was called properly and then failed uses none of
// them: see tool_error.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;

// These bounds are both published in the tool schemas and enforced by integer_arg in call_tool;
// using the same constants in both places keeps the two from drifting apart.
constexpr std::int64_t DEFAULT_LIMIT = 20;
constexpr std::int64_t MAX_LIMIT = 1000;
constexpr std::int64_t DEFAULT_WAIT_SECONDS = 60;
// The description in inbox_resource spells this number out as text, so a change here needs one
// there too.
constexpr std::int64_t INBOX_LIMIT = 1000;

// initialize gives a version of this list back to a client that asks for it; a client that asks
// for another gets MCP_LATEST_VERSION.
constexpr std::string_view SUPPORTED_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                   "2024-11-05"};

// Bodies come from peers and need not be UTF-8; JSON text must be.
std::string dump(const Json& message) {
  // With the default error handler dump throws on a byte that is not UTF-8; replace puts U+FFFD in
  // its place, so one odd body cannot fail a whole answer. An indent of -1 keeps the text on one
  // line, and line breaks inside strings come out escaped.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string response(const Json& id, Json result) {
  return dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The id is null when the request's own could not be read or is not a valid one.
std::string error_response(const Json& id, int code, std::string_view message) {
  return dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// Has no id, which is what tells the client that no answer is expected.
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
  // Stops at the first stranger: for send_message, {"to": "a", "ttl": 5} is refused with unknown
  // argument "ttl" instead of being sent without the expiry the caller meant.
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
  // The parser stores numbers without a sign as unsigned, and is_number_integer is true for those
  // as well, so this case has to come first: read as signed, 18446744073709551615 would turn into
  // -1. Comparing with high before the cast keeps the cast in range; this needs a high that is not
  // negative.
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
  // Whatever is not a number becomes NAN and is refused with the fractions: 20.0 passes as 20,
  // while 20.5 and "20" do not.
  const double value = it->is_number_float() ? it->get<double>() : NAN;
  if (!std::isfinite(value) || std::trunc(value) != value)
    return std::unexpected(invalid_params(std::string(name) + " must be an integer"));
  // As a double the largest int64 rounds up to 2^63, so for a high of that size a value of exactly
  // 2^63 is not greater than high. The last test catches it, since casting it to int64 would be
  // undefined.
  if (value < static_cast<double>(low) || value > static_cast<double>(high) || value >= 0x1p63)
    return out_of_range();
  return static_cast<std::int64_t>(value);
}

// For required arguments. An empty string counts as present and is passed on.
std::expected<std::string, Refusal> string_arg(const Json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end()) return std::unexpected(invalid_params(std::string(name) + " is required"));
  if (!it->is_string()) return std::unexpected(invalid_params(std::string(name) + " must be a string"));
  return it->get<std::string>();
}

// Takes JSON booleans alone; 1 and "true" are refused, not converted.
std::expected<bool, Refusal> bool_arg(const Json& args, const char* name, bool fallback) {
  const auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (!it->is_boolean()) return std::unexpected(invalid_params(std::string(name) + " must be true or false"));
  return it->get<bool>();
}

// ---------------------------------------------------------------------------
// Tools

Json message_schema() {
  // Describes the rows messages_json builds. It sets all five members on each row, which is why
  // all five can be required; a member added or dropped there must change here.
  return {{"type", "object"},
          {"properties",
           {{"id", {{"type", "integer"}, {"description", "the row of the spool"}}},
            {"from", {{"type", "string"}, {"description", "the sender's owl id, empty for none"}}},
            {"body", {{"type", "string"}}},
            {"created_at", {{"type", "string"}, {"description", "when it was stored, RFC 3339 UTC"}}},
            {"ttl_seconds", {{"type", "integer"}, {"description", "0: never expires"}}}}},
          {"required", {"id", "from", "body", "created_at", "ttl_seconds"}}};
}

Json messages_schema() {
  return {{"type", "object"},
          {"properties", {{"messages", {{"type", "array"}, {"items", message_schema()}}}}},
          {"required", {"messages"}}};
}

Json limit_schema() {
  return {{"type", "integer"},
          {"minimum", 1},
          {"maximum", MAX_LIMIT},
          {"default", DEFAULT_LIMIT},
          {"description", "at most this many messages"}};
}

// What clients are told of the tools. Names, arguments and bounds repeat what call_tool checks for
// itself, and additionalProperties false matches unknown_member, so a change to a tool has to be
// made in both. The output schemas require just the members that are set in every successful
// answer: send_message has address for a live delivery and id for a spooled one, so route alone is
// required.
Json tool_list() {
  Json tools = Json::array();
  tools.push_back(
      {{"name", "send_message"},
       {"description",
        "Send a message to another owl. It goes straight to the owl when it is running, else "
        "into its spool, where it waits for it. The sender is this server's owl."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"to", {{"type", "string"}, {"description", "the owl id of the recipient"}}},
           {"body", {{"type", "string"}, {"description", "the message"}}},
           {"ttl_seconds",
            {{"type", "integer"},
             {"minimum", 0},
             {"description", "when spooled, the message expires after this many seconds (0: never)"}}}}},
         {"required", {"to", "body"}},
         {"additionalProperties", false}}},
       {"outputSchema",
        {{"type", "object"},
         {"properties",
          {{"route", {{"type", "string"}, {"enum", {"live", "spool"}}}},
           {"address", {{"type", "string"}, {"description", "where the running owl took it"}}},
           {"id", {{"type", "integer"}, {"description", "its row in the recipient's spool"}}}}},
         {"required", {"route"}}}}});
  tools.push_back(
      {{"name", "fetch_messages"},
       {"description",
        "The messages waiting for this owl, oldest first. They are taken: no other call returns "
        "them again. With peek they are only looked at and stay pending."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"limit", limit_schema()},
           {"peek", {{"type", "boolean"}, {"default", false}, {"description", "leave them pending"}}}}},
         {"additionalProperties", false}}},
       {"outputSchema", messages_schema()}});
  tools.push_back(
      {{"name", "wait_for_messages"},
       {"description",
        "Wait until at least one message is waiting for this owl, then take and return it, as "
        "fetch_messages does; after timeout_seconds return an empty list. Use it instead of "
        "polling: it returns within milliseconds of an arrival."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"timeout_seconds",
            {{"type", "integer"},
             {"minimum", 0},
             {"maximum", MCP_MAX_WAIT_SECONDS},
             {"default", DEFAULT_WAIT_SECONDS}}},
           {"limit", limit_schema()}}},
         {"additionalProperties", false}}},
       {"outputSchema", messages_schema()}});
  tools.push_back(
        {{"name", "list_owls"},
         {"description",
          "Every owl known here, as qel status shows them: whether it is running (live), where "
          "it listens, and how many messages wait in its spool."},
         {"inputSchema", {{"type", "object"}, {"additionalProperties", false}}},
         {"outputSchema",
          {{"type", "object"},
           {"properties",
            {{"owls",
              {{"type", "array"},
               {"items",
                {{"type", "object"},
                 {"properties",
                  {{"id", {{"type", "string"}}},
                   {"parent", {{"type", "string"}, {"description", "the owl it nests under"}}},
                   {"live", {{"type", "boolean"}, {"description", "registered, running and accepting"}}},
                   {"receiver", {{"type", "string"}, {"enum", {"none", "live", "stale"}}}},
                   {"address", {{"type", "string"}}},
                   {"pid", {{"type", "integer"}}},
                   {"pending", {{"type", "integer"}}},
                   {"oldest_pending_at", {{"type", "string"}}},
                   {"spool_error", {{"type", "string"}}}}},
                 {"required", {"id", "live", "receiver", "pending"}}}}}}}},
           {"required", {"owls"}}}}});
  return {{"tools", std::move(tools)}};
}

// Carries the same data twice, as text for clients that read only content and as structuredContent
// for those that know the output schema. The text is made in a statement of its own, before
// structured is moved from.
Json tool_result(Json structured) {
  Json text = {{"type", "text"}, {"text", dump(structured)}};
  return {{"content", Json::array({std::move(text)})}, {"structuredContent", std::move(structured)}};
}

// A failure of the tool's work goes out as a result, so that the model which made the call can
// read it. call_tool and mcp_serve_waits recognise it by the presence of isError, whatever its
// value, so a successful result must not carry that member.
Json tool_error(std::string_view message) {
  return {{"content", Json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

// created_at as RFC 3339 text; a value the clock cannot hold, as stored.
std::string created_text(std::int64_t created_at) {
  using namespace std::chrono;
  // Converting seconds to the clock's own unit overflows beyond this. With a clock of 64-bit
  // nanoseconds the limit is 9223372036: 1700000000 becomes a date, while 9223372036 and -5 come
  // out as plain digits.
  constexpr std::int64_t max_seconds = duration_cast<seconds>(system_clock::duration::max()).count();
  if (created_at < 0 || created_at >= max_seconds) return std::to_string(created_at);
  return now_text(system_clock::time_point(seconds(created_at)));
}

Json messages_json(const std::vector<SpooledMessage>& rows) {
  Json messages = Json::array();
  for (const SpooledMessage& row : rows)
    messages.push_back({{"id", row.id},
                        {"from", row.from_id},
                        {"body", row.body},
                        {"created_at", created_text(row.created_at)},
                        {"ttl_seconds", row.ttl_seconds}});
  return {{"messages", std::move(messages)}};
}

// Takes (or with `peek` reads) up to `limit` pending messages.
Json fetch(const McpSession& session, std::int64_t limit, bool peek) {
  // A failed read comes back as a tool_error without structuredContent, so callers look for
  // isError before they look at the messages. Without peek the returned rows are taken, and the
  // caller has to pass them on to the client.
  auto rows = peek ? read_spool(session.perch, {.limit = limit}) : take_pending(session.perch, limit);
  if (!rows) return tool_error("cannot read the spool of " + session.owl + ": " + to_string(rows.error()));
  return tool_result(messages_json(*rows));
}

// Kept behind session.held_stores from mcp_hold_stores on, so that deliveries can reuse what is
// open already.
struct HeldStores {
  // SQLite folds and removes a WAL when the last connection to its file closes. A spool held open
  // here keeps other connections from being that last one.
  Db own_spool;
  HeldDelivery delivery;  // the registry and the spools sent to
};

Json send(const McpSession& session, const std::string& to, const std::string& body,
          std::int64_t ttl_seconds) {
  // The cast relies on mcp_hold_stores having filled held_stores with a HeldStores. When it is
  // null, delivery goes through the overload that needs no held stores. Either way the sender is
  // session.owl: the client cannot name another, as call_tool refuses a "from" argument.
  auto* held = static_cast<HeldStores*>(session.held_stores.get());
  auto delivered = held ? try_deliver_message(held->delivery, to, session.owl, body, ttl_seconds)
                        : try_deliver_message(to, session.owl, body, ttl_seconds);
  // After a failed commit the row may be stored: a caller told "not
  // delivered" would send it again.
  if (!delivered && std::holds_alternative<SpoolUncertain>(delivered.error()))
    return tool_error("message to " + to + " may not have been stored: " +
                      to_string(delivered.error()));
  if (!delivered)
    return tool_error("message not delivered to " + to + ": " + to_string(delivered.error()));
  if (delivered->route == DeliveryRoute::Live)
    return tool_result({{"route", "live"}, {"address", delivered->address}});
  return tool_result({{"route", "spool"}, {"id", delivered->spool_id}});
}

// The overview of qel status: every owl with a perch or a registry row.
Json owls_result() {
  const HomeStatus status = home_status();
  // A registry that cannot be read fails the whole call, whereas a spool that cannot be read marks
  // only its own owl's row, through spool_error below.
  if (status.registry_error)
    return tool_error("cannot read the registry: " + to_string(*status.registry_error));
  Json list = Json::array();
  for (const OwlStatus& owl : status.owls) {
    Json row = {{"id", owl.id},
                {"live", owl.receiver == ReceiverState::Live},
                {"receiver", receiver_state_name(owl.receiver)},
                {"pending", owl.pending}};
    // Values that are not there are left out, not sent as null, since the output schema types them
    // as strings and integers and does not require them.
    if (!owl.parent.empty()) row["parent"] = owl.parent;
    if (!owl.address.empty()) row["address"] = owl.address;
    if (owl.pid) row["pid"] = *owl.pid;
    if (owl.oldest_pending_at) row["oldest_pending_at"] = created_text(*owl.oldest_pending_at);
    if (owl.spool_error) row["spool_error"] = to_string(*owl.spool_error);
    list.push_back(std::move(row));
  }
  return tool_result({{"owls", std::move(list)}});
}

// The progressToken of a request, as JSON text; empty when it has none.
std::string progress_token(const Json& params) {
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return {};
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return {};
  // Kept as JSON text so that mcp_serve_waits can give the token back with its type: the number 7
  // stays 7 and the string "7" keeps its quotes. Even an empty string token dumps as two quote
  // characters, so it is not mistaken for having no token.
  return token->dump();
}

// tools/call: the answer, or nothing when the call now waits.
std::expected<std::optional<Json>, Refusal> call_tool(McpSession& session, const Json& id,
                                                      const Json& params, McpClock::time_point now) {
  // Two kinds of failure leave here: a wrong name or argument as a Refusal, and a failure of the
  // tool's own work as a tool_error inside a normal answer.
  const auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    return std::unexpected(invalid_params("tools/call needs the tool's name"));
  const std::string name = name_it->get<std::string>();
  Json args = Json::object();
  // Arguments that are absent or null count as an empty object, so list_owls works without any and
  // send_message reports that to is required.
  if (const auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(invalid_params("arguments must be an object"));
    args = *it;
  }
  auto fail = [](Refusal r) { return std::unexpected(std::move(r)); };
  if (name == "send_message") {
    if (auto r = unknown_member(args, {"to", "body", "ttl_seconds"})) return fail(*r);
    auto to = string_arg(args, "to");
    if (!to) return fail(to.error());
    auto body = string_arg(args, "body");
    if (!body) return fail(body.error());
    auto ttl = integer_arg(args, "ttl_seconds", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (!ttl) return fail(ttl.error());
    return send(session, *to, *body, *ttl);
  }
  if (name == "fetch_messages") {
    if (auto r = unknown_member(args, {"limit", "peek"})) return fail(*r);
    auto limit = integer_arg(args, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT);
    if (!limit) return fail(limit.error());
    auto peek = bool_arg(args, "peek", false);
    if (!peek) return fail(peek.error());
    // Comes after all the checks, so a call with a bad argument is refused before any message is
    // taken.
    return fetch(session, *limit, *peek);
  }
  if (name == "wait_for_messages") {
    if (auto r = unknown_member(args, {"timeout_seconds", "limit"})) return fail(*r);
    auto timeout = integer_arg(args, "timeout_seconds", DEFAULT_WAIT_SECONDS, 0, MCP_MAX_WAIT_SECONDS);
    if (!timeout) return fail(timeout.error());
    auto limit = integer_arg(args, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT);
    if (!limit) return fail(limit.error());
    // Looks before it waits, so messages already in the spool are returned at once. A row stored
    // just after this look is not missed, since mcp_serve_waits reads the spool again.
    Json taken = fetch(session, *limit, false);
    // The order of the tests matters: on an error there is no structuredContent, and indexing it
    // would add an empty one and make the failure look like an empty spool. A timeout of 0 returns
    // the empty list here and leaves no wait behind.
    if (taken.contains("isError") || !taken["structuredContent"]["messages"].empty() || *timeout == 0)
      return taken;
    // The id is stored as JSON text, both to be compared with a cancellation in notice and to be
    // parsed back for the answer. With a timeout of 60 the deadline is now plus 60 seconds, and
    // the first progress notification falls due one MCP_PROGRESS_INTERVAL after now.
    session.waits.push_back({.request_id = id.dump(),
                             .limit = *limit,
                             .deadline = now + std::chrono::seconds(*timeout),
                             .progress_token = progress_token(params),
                             .next_progress = now + MCP_PROGRESS_INTERVAL});
    // An empty optional, not a null Json: mcp_handle_line sends nothing for it, whereas a null
    // Json would go out as the result.
    return std::optional<Json>();
  }
  if (name == "list_owls") {
    if (auto r = unknown_member(args, {})) return fail(*r);
    return owls_result();
  }
  return fail(invalid_params("unknown tool \"" + name + "\""));
}

// ---------------------------------------------------------------------------
// Resources

Json inbox_resource() {
  return {{"uri", MCP_INBOX_URI},
          {"name", "inbox"},
          {"description", "The messages waiting for this owl, oldest first (at most 1000), "
                          "read without taking them."},
          {"mimeType", "application/json"}};
}

// Shared by reading, subscribing and unsubscribing. There is one resource, and its URI must match
// exactly.
std::expected<std::string, Refusal> inbox_uri(const Json& params) {
  const auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) return std::unexpected(invalid_params("uri is required"));
  if (*uri != MCP_INBOX_URI)
    return std::unexpected(invalid_params("unknown resource \"" + uri->get<std::string>() + "\""));
  return uri->get<std::string>();
}

// Reads without taking, so a later fetch_messages still returns these rows. resources/read has no
// isError form, so a failed read becomes a JSON-RPC error here.
std::expected<Json, Refusal> read_inbox(const McpSession& session, const Json& params) {
  auto uri = inbox_uri(params);
  if (!uri) return std::unexpected(uri.error());
  auto rows = read_spool(session.perch, {.limit = INBOX_LIMIT});
  if (!rows)
    return std::unexpected(Refusal{INTERNAL_ERROR, "cannot read the spool of " + session.owl + ": " +
                                                       to_string(rows.error())});
  // The messages go in as a string holding JSON, which the client has to parse a second time.
  return Json{{"contents",
               Json::array({{{"uri", *uri},
                             {"mimeType", "application/json"},
                             {"text", dump(messages_json(*rows))}}})}};
}

// ---------------------------------------------------------------------------
// Requests

Json initialize(McpSession& session, const Json& params) {
  // The version asked for is given back when it is in the list: "2025-03-26" gets "2025-03-26",
  // and one that is unknown gets MCP_LATEST_VERSION, leaving it to the client whether to go on.
  const auto asked = params.find("protocolVersion");
  std::string version(MCP_LATEST_VERSION);
  if (asked != params.end() && asked->is_string()) {
    const std::string text = asked->get<std::string>();
    if (std::ranges::find(SUPPORTED_VERSIONS, text) != std::end(SUPPORTED_VERSIONS)) version = text;
  }
  // The session opens with this request. The client's later notifications/initialized is ignored
  // by notice, so requests are served whether or not it comes.
  session.initialized = true;
  session.protocol_version = version;
  std::string instructions =
      "You are the owl \"" + session.owl +
      "\" of qel, which carries messages between coding agents. send_message sends to another "
      "owl by its id. wait_for_messages blocks until a message for you arrives and returns it "
      "(use it instead of polling); fetch_messages returns what is waiting now (peek to leave it "
      "there). A message returned by either is taken: it will not be returned again. list_owls "
      "shows which owls exist and which are running.";
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", Json::object()}, {"resources", {{"subscribe", true}}}}},
          {"serverInfo", {{"name", "qel"}, {"version", session.server_version}}},
          {"instructions", instructions}};
}

// A request's answer, or nothing for a wait that goes on.
std::expected<std::optional<Json>, Refusal> answer(McpSession& session, const std::string& method,
                                                   const Json& id, const Json& params,
                                                   McpClock::time_point now) {
  if (method == "initialize") {
    // A second initialize is refused, so the version agreed on stays fixed. One refused below for
    // lack of a protocolVersion leaves the session unopened, and the client may try again.
    if (session.initialized) return std::unexpected(Refusal{INVALID_REQUEST, "already initialized"});
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string())
      return std::unexpected(invalid_params("initialize needs a protocolVersion"));
    return initialize(session, params);
  }
  // Stands before the initialized test because a ping may come before the session is set up.
  if (method == "ping") return Json::object();
  if (!session.initialized)
    return std::unexpected(Refusal{INVALID_REQUEST, "not initialized: send initialize first"});
  if (method == "tools/list") return tool_list();
  if (method == "tools/call") return call_tool(session, id, params, now);
  if (method == "resources/list") return Json{{"resources", Json::array({inbox_resource()})}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "resources/read") return read_inbox(session, params);
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    if (auto uri = inbox_uri(params); !uri) return std::unexpected(uri.error());
    // One flag is enough for one resource. Subscribing twice changes nothing, and unsubscribing
    // without a subscription succeeds as well.
    session.subscribed = method == "resources/subscribe";
    return Json::object();
  }
  return std::unexpected(Refusal{METHOD_NOT_FOUND, "method not found: " + method});
}

// Acts on cancellations alone and passes over other notifications in silence, because a
// notification must not be answered, even with an error.
void notice(McpSession& session, const std::string& method, const Json& params) {
  if (method != "notifications/cancelled") return;
  const auto request = params.find("requestId");
  if (request == params.end()) return;
  const std::string id = request->dump();
  // A cancelled wait gets no answer at all. It holds no messages, since a wait is answered as soon
  // as it takes some, so nothing is lost with it. The comparison is of JSON text: cancelling 7
  // leaves a wait with the id "7" alone.
  std::erase_if(session.waits, [&](const McpWait& w) { return w.request_id == id; });
}

// Refuses null and fractional numbers.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

void mcp_hold_stores(McpSession& session) {
  auto held = std::make_shared<HeldStores>();
  try {
    (void)hold_registry(held->delivery.registry, owlery_dir());
  } catch (const std::exception&) {  // no home: the calls will say so
  }
  if (auto spool = open_spool(session.perch)) held->own_spool = std::move(*spool);
  // Set even when the registry or the spool could not be opened; send then still goes through the
  // held delivery.
  session.held_stores = std::move(held);
}

McpOutput mcp_handle_line(McpSession& session, std::string_view line, McpClock::time_point now) {
  // The false turns off exceptions: text that is not JSON gives a discarded value, tested next.
  Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) return {error_response(nullptr, PARSE_ERROR, "parse error: not JSON")};
  if (!message.is_object()) return {error_response(nullptr, INVALID_REQUEST, "not a JSON-RPC message")};
  const auto id = message.find("id");
  const auto method = message.find("method");
  const bool has_id = id != message.end();
  // Answering an answer could set two peers replying to each other without end. {"id": 3,
  // "result": {}} is dropped here, while {"id": 3} alone goes on and is refused as an invalid
  // request.
  if (method == message.end() && has_id && (message.contains("result") || message.contains("error")))
    return {};  // a client's answer: this server asks nothing
  // A usable id is given back even when the rest of the request is wrong, so the client can tell
  // which one failed.
  const Json reply_id = has_id && valid_id(*id) ? *id : Json(nullptr);
  if (message.value("jsonrpc", Json()) != "2.0" || method == message.end() || !method->is_string() ||
      (has_id && !valid_id(*id)))
    return {error_response(reply_id, INVALID_REQUEST, "not a JSON-RPC 2.0 request")};
  Json params = Json::object();
  if (const auto it = message.find("params"); it != message.end()) {
    if (!it->is_object()) {
      // Without an id it is a notification, which gets no answer even when malformed.
      if (!has_id) return {};
      return {error_response(reply_id, INVALID_PARAMS, "params must be an object")};
    }
    params = *it;
  }
  const std::string name = method->get<std::string>();
  if (!has_id) {
    notice(session, name, params);
    return {};
  }
  // An exception from a tool or from the spool answers this one request, and the session goes on
  // with the next line.
  try {
    auto answered = answer(session, name, *id, params, now);
    if (!answered) return {error_response(*id, answered.error().code, answered.error().message)};
    // The call now waits in session.waits; its answer comes from mcp_serve_waits under the same
    // id.
    if (!*answered) return {};
    return {response(*id, std::move(**answered))};
  } catch (const std::exception& e) {  // the fatal errors of the home and the clock
    return {error_response(*id, INTERNAL_ERROR, e.what())};
  }
}

// Serves the waits in the order they were made. arrived says that rows have come and saves the
// first look at the spool; once a look finds it empty, pending turns false and the remaining waits
// no longer read it. With 25 rows, arrived set and three waits of limit 20, the first takes 20,
// the second looks and takes 5, and the third looks, finds nothing and goes on waiting.
McpOutput mcp_serve_waits(McpSession& session, McpClock::time_point now, bool arrived) {
  McpOutput out;
  bool pending = !session.waits.empty();
  for (auto it = session.waits.begin(); it != session.waits.end();) {
    // Stays null as long as there is nothing to answer this wait with.
    Json answer;
    if (pending) {
      if (!arrived) {
        auto peeked = read_spool(session.perch, {.limit = 1});
        // A failed look counts as pending, so that fetch runs and its error, if it fails too,
        // reaches the client instead of passing for an empty spool.
        pending = !peeked || !peeked->empty();
      }
      arrived = false;  // the next wait takes what the first one left
      if (pending) {
        try {
          answer = fetch(session, it->limit, false);
        } catch (const std::exception& e) {
          // mcp_handle_line returned long ago for this request, so its catch cannot answer it. The
          // error ends this wait, and the others are still served.
          answer = tool_error(e.what());
        }
        // Another reader may have taken the rows first. An empty take is no answer, so the wait
        // goes on until its deadline.
        if (!answer.contains("isError") && answer["structuredContent"]["messages"].empty())
          answer = nullptr;
      }
    }
    // Tested after the spool, so a wait that is past its deadline still gets messages that are
    // there. Running out of time is a success with an empty list, not an error.
    if (answer.is_null() && now >= it->deadline) answer = tool_result({{"messages", Json::array()}});
    if (!answer.is_null()) {
      out.push_back(response(Json::parse(it->request_id), std::move(answer)));
      // erase returns the following wait, so the increment at the loop's end must be skipped.
      it = session.waits.erase(it);
      continue;
    }
    if (!it->progress_token.empty() && now >= it->next_progress) {
      // MCP requires progress to rise with each notification.
      ++it->progress;
      out.push_back(notification("notifications/progress",
                                 {{"progressToken", Json::parse(it->progress_token)},
                                  {"progress", it->progress},
                                  {"message", "waiting for messages"}}));
      // Counts on from the time it was due, not from now, so a late pass does not shift the
      // schedule. At most one notification per wait goes out in each pass.
      it->next_progress += MCP_PROGRESS_INTERVAL;
    }
    ++it;
  }
  return out;
}

// Tells only that the inbox changed; the client has to read the resource to see the messages.
McpOutput mcp_inbox_updated(const McpSession& session) {
  if (!session.subscribed) return {};
  return {notification("notifications/resources/updated", {{"uri", MCP_INBOX_URI}})};
}

// The earliest time at which mcp_serve_waits has something to send without an arrival. Without
// waits there is none, and the caller need not wake for this session.
std::optional<McpClock::time_point> mcp_next_deadline(const McpSession& session) {
  std::optional<McpClock::time_point> next;
  for (const McpWait& w : session.waits) {
    McpClock::time_point t = w.deadline;
    // next_progress counts only with a token: without one mcp_serve_waits never moves it on, and
    // once past it would be returned again and again, waking the caller for nothing.
    if (!w.progress_token.empty()) t = std::min(t, w.next_progress);
    if (!next || t < *next) next = t;
  }
  return next;
}

}  // namespace qel
