#include "qel/json.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "common/json_objects.h"
#include "qel/clock.h"
#include "qel/settings.h"
#include "qel/utf8.h"

namespace qel {

using Json = nlohmann::ordered_json;

namespace {

constexpr unsigned S = JSON_STRING, I = JSON_INTEGER, B = JSON_BOOLEAN, N = JSON_NULL,
                   O = JSON_OBJECT, A = JSON_ARRAY;
constexpr bool OPTIONAL = false;

constexpr JsonMember STATUS[] = {
    {"version", I, true, {}, "the version of this document's shape (JSON_VERSION)"},
    {"home", S, true, {}, "the qel home"},
    {"owlery", S, true, {}, "its owlery"},
    {"home_exists", B, true, {}, "false before anything made the home"},
    {"now", S, true, {}, "when the status was taken; pending and ages are judged at it"},
    {"now_epoch", I, true, {}, "the same in Unix seconds"},
    {"sync", O | N, true, {}, "the sync record as settings.json stores it (its names end in _ts)"},
    {"owls", A, true, JsonObject::Owl, "every owl with a perch or a registry row"},
    {"registry_error", S | N, true, {}, "why the registry could not be read"},
    {"owlery_error", S | N, true, {}, "why the owlery could not be listed"},
};

constexpr JsonMember SYNC_STATUS[] = {
    {"version", I, true, {}, "the version of this document's shape (JSON_VERSION)"},
    {"settings", S, true, {}, "the settings document"},
    {"stored", B, true, {}, "whether it holds a sync record; false: the default is shown"},
    {"sync", O | N, true, {}, "the sync record as settings.json stores it (its names end in _ts)"},
    {"now", S, true, {}, "when it was looked at"},
    {"now_epoch", I, true, {}, "the same in Unix seconds"},
    {"offer_due", B, true, {}, "whether the next offer is made, when gh answers"},
};

constexpr JsonMember OWL[] = {
    {"id", S, true, {}, "the owl id, which names its perch"},
    {"parent", S | N, true, {}, "the owl it nests under"},
    {"perch", S, true, {}, "its perch directory"},
    {"has_perch", B, true, {}, "false for an owl known only from its registry row"},
    {"pending", I, true, {}, "messages waiting in its spool"},
    {"oldest_pending_at", S | N, true, {}, "when the oldest of them was stored"},
    {"oldest_pending_at_epoch", I | N, true, {}, "the same in Unix seconds"},
    {"oldest_pending_age_seconds", I | N, true, {}, "how long it has waited"},
    {"spool_error", S | N, true, {}, "why its spool could not be read"},
    {"unverified", I, true, {}, "frames kept apart, for qel recv --unverified"},
    {"unverified_error", S | N, true, {}, "why its unverified.db could not be read"},
    {"live", B, true, {}, "its receiver is registered, running and accepting"},
    {"receiver", O, true, JsonObject::Receiver, "what the registry says of its receiver"},
};

constexpr JsonMember RECEIVER[] = {
    {"state", S, true, {}, "none (no registry row), live or stale"},
    {"address", S | N, true, {}, "the registered address; null without a row"},
    {"pid", I | N, true, {}, "the registered process id; null without one"},
};

constexpr JsonMember MESSAGE[] = {
    {"id", I, true, {}, "its row in the spool (in unverified.db for a frame kept apart)"},
    {"from", S, true, {}, "the sender's owl id; empty for none"},
    {"body", S, true, {}, "the message, whole; with offset, the part of it from there"},
    {"created_at", S | N, true, {}, "when it was stored (received, for a frame kept apart)"},
    {"created_at_epoch", I, true, {}, "the same in Unix seconds, as stored"},
    {"ttl_seconds", I, true, {}, "it expires this long after created_at; 0: never"},
    {"expires_at", S | N, true, {}, "created_at plus ttl_seconds; null when it never expires"},
    {"delivered", B, OPTIONAL, {}, "qel spool: taken by its owl"},
    {"deferred", B, OPTIONAL, {}, "qel spool: put aside by its owl"},
    {"state", S, OPTIONAL, {}, "qel spool: pending, delivered, expired or deferred"},
    {"live", B, OPTIONAL, {}, "qel recv: taken over TCP while following, not from the spool"},
    {"unverified", B, OPTIONAL, {}, "qel recv --unverified: a frame kept apart, always true"},
    {"offset",
     I,
     OPTIONAL,
     {},
     "MCP read_message, or a part of a frame held unstored: where body begins in the whole body, "
     "in bytes"},
    {"size", I, OPTIONAL, {}, "with offset: the whole body's length in bytes"},
    {"truncated", B, OPTIONAL, {}, "with offset: more of the body follows"},
    {"next_offset", I, OPTIONAL, {}, "with truncated: where the next part begins"},
};

constexpr JsonMember DELIVERY[] = {
    {"route", S, true, {}, "live (the running owl took it) or spool"},
    {"id", I | N, true, {}, "spool: its row in the recipient's spool"},
    {"address", S | N, true, {}, "live: the address that took it"},
    {"note", S, OPTIONAL, {}, "MCP: what became of an argument"},
};

constexpr JsonMember MESSAGES[] = {
    {"messages", A, true, JsonObject::Message, "whole messages, oldest first"},
    {"more", I, OPTIONAL, {}, "how many more are pending beyond this answer (100: at least 100)"},
    {"too_large", A, OPTIONAL, JsonObject::TooLarge,
     "pending messages too large for any answer, left pending"},
    {"note", S, OPTIONAL, {}, "what more and too_large mean to do"},
};

constexpr JsonMember TOO_LARGE[] = {
    {"id", I, true, {}, "its row in the spool"},
    {"from", S, true, {}, "the sender's owl id; empty for none"},
    {"size", I, true, {}, "the body's length in bytes"},
};

constexpr JsonMember OWL_LIST[] = {
    {"owls", A, true, JsonObject::Owl, "every owl with a perch or a registry row"},
    {"server", O, true, JsonObject::Server, "this server"},
};

constexpr JsonMember SERVER[] = {
    {"owl", S, true, {}, "the owl it serves"},
    {"receiving",
     B,
     true,
     {},
     "registered as the owl's receiver; false while it only watches the spool"},
    {"watching_because", S, OPTIONAL, {}, "why it only watches"},
};

constexpr JsonObjectShape OBJECTS[] = {
    {JsonObject::Status, "Status", "qel status --json", STATUS},
    {JsonObject::SyncStatus, "SyncStatus", "qel sync status --json", SYNC_STATUS},
    {JsonObject::Owl, "Owl", "qel status --json (owls), MCP list_owls (owls)", OWL},
    {JsonObject::Receiver, "Receiver", "in Owl (receiver)", RECEIVER},
    {JsonObject::Message, "Message",
     "qel spool --json, qel recv --json (with --follow, with --unverified), MCP fetch_messages, "
     "peek_messages, wait_for_messages and the inbox resource (messages), MCP read_message",
     MESSAGE},
    {JsonObject::Delivery, "Delivery", "qel send --json, MCP send_message", DELIVERY},
    {JsonObject::Messages, "Messages",
     "MCP fetch_messages, peek_messages, wait_for_messages, the inbox resource", MESSAGES},
    {JsonObject::TooLarge, "TooLarge", "in Messages (too_large)", TOO_LARGE},
    {JsonObject::OwlList, "OwlList", "MCP list_owls", OWL_LIST},
    {JsonObject::Server, "Server", "in OwlList (server)", SERVER},
};

Json or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json sync_record(const SyncSettings& sync) {
  Json document = Json::parse(render_sync_document("", sync).value_or("{}"), nullptr, false);
  return document.is_object() && document.contains("sync") ? document["sync"] : Json(nullptr);
}

Json type_schema(unsigned types) {
  Json names = Json::array();
  for (auto [bit, name] : {std::pair{S, "string"},
                           {I, "integer"},
                           {B, "boolean"},
                           {N, "null"},
                           {O, "object"},
                           {A, "array"}})
    if (types & bit) names.push_back(name);
  return names.size() == 1 ? names[0] : names;
}

}  // namespace

std::span<const JsonObjectShape> json_objects() { return OBJECTS; }

const JsonObjectShape& json_object(JsonObject object) {
  for (const JsonObjectShape& shape : OBJECTS)
    if (shape.object == object) return shape;
  return OBJECTS[0];  // every enumerator has its row
}

std::optional<std::string> json_time(std::int64_t unix_seconds) {
  return rfc3339_time(unix_seconds);
}

Json message_object(const MessageFields& m) {
  Json out = {{"id", m.id},
              {"from", m.from},
              {"body", m.body},
              {"created_at", or_null(json_time(m.created_at))},
              {"created_at_epoch", m.created_at},
              {"ttl_seconds", m.ttl_seconds},
              {"expires_at", m.ttl_seconds > 0 && m.created_at <= INT64_MAX - m.ttl_seconds
                                 ? or_null(json_time(m.created_at + m.ttl_seconds))
                                 : Json(nullptr)}};
  if (m.delivered) out["delivered"] = *m.delivered;
  if (m.deferred) out["deferred"] = *m.deferred;
  if (m.state) out["state"] = *m.state;
  if (m.live) out["live"] = *m.live;
  if (m.unverified) out["unverified"] = *m.unverified;
  return out;
}

Json owl_object(const OwlStatus& owl, std::int64_t now) {
  auto or_null_int = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  std::optional<std::int64_t> age;
  if (owl.oldest_pending_at) age = now - *owl.oldest_pending_at;
  const bool row = owl.receiver != ReceiverState::None;
  return {{"id", owl.id},
          {"parent", owl.parent.empty() ? Json(nullptr) : Json(owl.parent)},
          {"perch", owl.perch.string()},
          {"has_perch", owl.has_perch},
          {"pending", owl.pending},
          {"oldest_pending_at",
           owl.oldest_pending_at ? or_null(json_time(*owl.oldest_pending_at)) : Json(nullptr)},
          {"oldest_pending_at_epoch", or_null_int(owl.oldest_pending_at)},
          {"oldest_pending_age_seconds", or_null_int(age)},
          {"spool_error", owl.spool_error ? Json(to_string(*owl.spool_error)) : Json(nullptr)},
          {"unverified", owl.unverified},
          {"unverified_error",
           owl.unverified_error ? Json(to_string(*owl.unverified_error)) : Json(nullptr)},
          {"live", owl.receiver == ReceiverState::Live},
          {"receiver",
           {{"state", receiver_state_name(owl.receiver)},
            {"address", row ? Json(owl.address) : Json(nullptr)},
            {"pid", or_null_int(owl.pid)}}}};
}

Json delivery_object(const Delivered& delivered) {
  const bool live = delivered.route == DeliveryRoute::Live;
  return {{"route", live ? "live" : "spool"},
          {"id", live ? Json(nullptr) : Json(delivered.spool_id)},
          {"address", live ? Json(delivered.address) : Json(nullptr)}};
}

Json json_schema(JsonObject object) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const JsonMember& member : json_object(object).members) {
    Json schema = member.of && member.types & O ? json_schema(*member.of) : Json::object();
    if (member.of && member.types & O && member.types != O) {
      // An object or null: the object's schema beside the null.
      schema = {{"anyOf", Json::array({schema, {{"type", "null"}}})}};
    } else if (member.of && member.types & A) {
      schema = {{"type", type_schema(member.types)}, {"items", json_schema(*member.of)}};
    } else if (!member.of) {
      schema["type"] = type_schema(member.types);
    }
    if (!member.meaning.empty()) schema["description"] = member.meaning;
    properties[std::string(member.name)] = std::move(schema);
    if (member.required) required.push_back(member.name);
  }
  return {
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

namespace {

// The escape of each byte below 0x20, as dump writes it; 0 for none.
constexpr char SHORT_ESCAPES[0x20] = {0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,   0,   0, 0};

// Whether a byte of `word` is '"', '\\' or below 0x20: a byte that a JSON
// string escapes. (x - 0x01..) & ~x & 0x80.. is set where x has a zero
// byte, and (x - 0x20..) & ~x & 0x80.. where it has one below 0x20; a
// borrow may mark a byte above a true one, never a word without one.
bool escapes_in(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101, HIGHS = 0x8080808080808080;
  const auto zero_in = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  return (zero_in(word ^ (ONES * '"')) | zero_in(word ^ (ONES * '\\')) |
          ((word - ONES * 0x20) & ~word & HIGHS)) != 0;
}

bool escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte of `text` from `at` on that a JSON string escapes, or its
// size: eight bytes at a time, bodies being mostly plain text.
std::size_t next_escape(std::string_view text, std::size_t at) {
  for (std::uint64_t word; at + 8 <= text.size(); at += 8) {
    std::memcpy(&word, text.data() + at, 8);
    if (escapes_in(word)) break;
  }
  while (at < text.size() && !escaped(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view utf8) {
  for (std::size_t plain = 0;;) {
    const std::size_t at = next_escape(utf8, plain);
    out.append(utf8, plain, at - plain);
    if (at == utf8.size()) return;
    const auto c = static_cast<unsigned char>(utf8[at]);
    out += '\\';
    if (c == '"' || c == '\\') {
      out += static_cast<char>(c);
    } else if (SHORT_ESCAPES[c]) {
      out += SHORT_ESCAPES[c];
    } else {
      constexpr char HEX[] = "0123456789abcdef";
      out += "u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
    plain = at + 1;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    out += dump(Json(text));  // the U+FFFD replacements as dump makes them
    return;
  }
  out += '"';
  append_json_escaped(out, text);
  out += '"';
}

namespace {

// message_json prints a spool of a million rows a line each: it writes the
// text itself, byte for byte what dump(message_object(...)) writes, rather
// than building an object of heap nodes for every row.
void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_time(std::string& out, std::optional<std::string> time) {
  if (time)
    append_json_string(out, *time);
  else
    out += "null";
}

void append_flag(std::string& out, std::string_view name, std::optional<bool> value) {
  if (!value) return;
  out += ",\"";
  out += name;
  out += *value ? "\":true" : "\":false";
}

}  // namespace

std::string message_json(const MessageFields& m) {
  std::string out;
  out.reserve(m.from.size() + m.body.size() + 192);
  out += "{\"id\":";
  append_integer(out, m.id);
  out += ",\"from\":";
  append_json_string(out, m.from);
  out += ",\"body\":";
  append_json_string(out, m.body);
  out += ",\"created_at\":";
  append_time(out, json_time(m.created_at));
  out += ",\"created_at_epoch\":";
  append_integer(out, m.created_at);
  out += ",\"ttl_seconds\":";
  append_integer(out, m.ttl_seconds);
  out += ",\"expires_at\":";
  if (m.ttl_seconds > 0 && m.created_at <= INT64_MAX - m.ttl_seconds)
    append_time(out, json_time(m.created_at + m.ttl_seconds));
  else
    out += "null";
  append_flag(out, "delivered", m.delivered);
  append_flag(out, "deferred", m.deferred);
  if (m.state) {
    out += ",\"state\":";
    append_json_string(out, *m.state);
  }
  append_flag(out, "live", m.live);
  append_flag(out, "unverified", m.unverified);
  out += '}';
  return out;
}

std::string delivery_json(const Delivered& delivered) { return dump(delivery_object(delivered)); }

std::string status_json(const HomeStatus& status) {
  Json owls = Json::array();
  for (const OwlStatus& owl : status.owls) owls.push_back(owl_object(owl, status.now));
  return dump({{"version", JSON_VERSION},
               {"home", status.home.string()},
               {"owlery", status.owlery.string()},
               {"home_exists", status.home_exists},
               {"now", or_null(json_time(status.now))},
               {"now_epoch", status.now},
               {"sync", sync_record(status.sync)},
               {"owls", std::move(owls)},
               {"registry_error",
                status.registry_error ? Json(to_string(*status.registry_error)) : Json(nullptr)},
               {"owlery_error",
                status.owlery_error ? Json(to_string(*status.owlery_error)) : Json(nullptr)}});
}

}  // namespace qel
