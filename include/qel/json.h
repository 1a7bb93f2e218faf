#ifndef QEL_JSON_H_
#define QEL_JSON_H_

// The JSON that qel prints: one object per thing (a message, an owl, its
// receiver, a delivery, the status of the home), with the same member names
// and types wherever it is printed. docs/json.md holds the same table that
// json_objects() returns, word for word, and the rules it keeps.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/delivery.h"
#include "qel/status.h"

namespace qel {

// The version of the documented shape, printed by qel status --json and qel
// sync status --json. It goes up when a member is renamed or removed or
// changes its type or meaning; a new member does not change it.
inline constexpr int JSON_VERSION = 1;

// The types a member may take, as bits: a member that may be null has Null
// beside its type.
enum JsonType : unsigned {
  JSON_STRING = 1,
  JSON_INTEGER = 2,
  JSON_BOOLEAN = 4,
  JSON_NULL = 8,
  JSON_OBJECT = 16,
  JSON_ARRAY = 32,
};

enum class JsonObject {
  Status,      // qel status --json
  SyncStatus,  // qel sync status --json
  Owl,
  Receiver,
  Message,
  Delivery,  // qel send --json, the MCP tool send_message
  Messages,  // the MCP message tools and the inbox resource
  TooLarge,
  OwlList,  // the MCP tool list_owls
  Server,
};

struct JsonMember {
  std::string_view name;
  unsigned types = 0;  // JsonType bits
  bool required = true;
  // The object a JSON_OBJECT member holds, or the items of a JSON_ARRAY;
  // none for an object of any members (the stored sync record).
  std::optional<JsonObject> of{};
  std::string_view meaning{};
};

struct JsonObjectShape {
  JsonObject object;
  std::string_view name;        // as docs/json.md titles it
  std::string_view printed_by;  // the surfaces that print it
  std::span<const JsonMember> members;
};

// Every documented object, in the order of docs/json.md; json_object: the
// one of `object`. Never fail: the table is fixed at build time.
[[nodiscard]] std::span<const JsonObjectShape> json_objects();
[[nodiscard]] const JsonObjectShape& json_object(JsonObject object);

// A Unix time as its "_at" value. On success RFC 3339 text in UTC, for a
// time from 1970 to the end of the year 9999. On failure (any other value,
// which only a spool written by hand holds) nullopt, printed as null.
[[nodiscard]] std::optional<std::string> json_time(std::int64_t unix_seconds);

// One message as the Message object holds it. The members marked for a
// surface are printed only when set.
struct MessageFields {
  std::int64_t id = 0;
  std::string_view from;
  std::string_view body;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t ttl_seconds = 0;
  std::optional<bool> delivered{};          // qel spool
  std::optional<bool> deferred{};           // qel spool
  std::optional<std::string_view> state{};  // qel spool: pending, delivered, expired, deferred
  std::optional<bool> live{};               // qel recv: taken over TCP while following
  std::optional<bool> unverified{};         // qel recv --unverified: a frame kept apart
};

// The objects as compact JSON text, without a line feed, text that is not
// UTF-8 shown as U+FFFD. Never fail; throw only for want of memory.
[[nodiscard]] std::string message_json(const MessageFields& message);
[[nodiscard]] std::string delivery_json(const Delivered& delivered);
// The Status object of `status`, its sync member the record as
// settings.json would store it.
[[nodiscard]] std::string status_json(const HomeStatus& status);

}  // namespace qel

#endif  // QEL_JSON_H_
