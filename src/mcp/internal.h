#ifndef QEL_MCP_INTERNAL_H_
#define QEL_MCP_INTERNAL_H_

// What the three parts of the MCP server share: the JSON-RPC messages
// (protocol.cpp), the tools and the inbox (tools.cpp), and the session's
// takes and waits (takes.cpp).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/mcp.h"
#include "qel/error.h"
#include "qel/spool.h"

namespace qel {

using Json = nlohmann::ordered_json;

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;

constexpr std::int64_t DEFAULT_LIMIT = 20;
constexpr std::int64_t MAX_LIMIT = 1000;
constexpr std::int64_t INBOX_LIMIT = 1000;

// A request the layer cannot carry out: answered with this code.
struct McpRefusal {
  int code;
  std::string message;
};

// ---------------------------------------------------------------------------
// JSON-RPC (protocol.cpp)

// `message` as one line of JSON, bytes that are not UTF-8 replaced.
std::string mcp_dump(const Json& message);
// A response to request `id` carrying `result`.
std::string mcp_response(const Json& id, Json result);
// An error response to request `id` (null when it could not be read).
std::string mcp_error_response(const Json& id, int code, std::string_view message);
// A notification of `method` with `params`.
std::string mcp_notification(std::string_view method, Json params);
// A refusal with INVALID_PARAMS.
McpRefusal mcp_invalid_params(std::string message);

// A request's result: JSON for the protocol to wrap in its response, or the
// whole response line, which an answer that carries messages writes itself
// (the messages' text is then made once, not rebuilt as nodes and dumped).
struct McpLine {
  std::string text;
};
using McpResult = std::variant<Json, McpLine>;
// The response to request `id` that carries `result`.
std::string mcp_reply(const Json& id, McpResult result);

// ---------------------------------------------------------------------------
// Tools and the inbox (tools.cpp)

// The answer to tools/list.
Json mcp_tool_list();
// tools/call: the answer, or nothing when the call now waits.
std::expected<std::optional<McpResult>, McpRefusal> mcp_call_tool(McpSession& session,
                                                                  const Json& id,
                                                                  const Json& params,
                                                                  McpClock::time_point now);
// The inbox as resources/list names it.
Json mcp_inbox_resource();
// The uri that `params` names, when it is the inbox's; else the refusal.
std::expected<std::string, McpRefusal> mcp_inbox_uri(const Json& params);
// resources/read of the inbox: as many pending messages as fit, left pending.
std::expected<McpResult, McpRefusal> mcp_read_inbox(const McpSession& session, const Json& id,
                                                    const Json& params);

// A tool result carrying `structured`, and its text.
Json mcp_tool_result(Json structured);
// A tool result that is an error the model reads.
Json mcp_tool_error(std::string_view message);
// A Message of the JSON table for a spooled row; and as the text mcp_dump
// makes of it.
Json mcp_message_json(const SpooledMessage& row);
std::string mcp_message_text(const SpooledMessage& row);

// How an answer carries messages: a tool result twice (its
// structuredContent, and the text of it), the inbox once, as text.
enum class McpCarrier { Tool, Resource };

// A member of an array in an answer: its JSON text, as mcp_dump makes it,
// and that text escaped once more, for the text of the answer.
struct McpItem {
  std::string text;
  std::string escaped;
};
// The item of `text`, JSON text as mcp_dump makes it (thus UTF-8).
McpItem mcp_item(std::string text);

// What an answer carries within MCP_ANSWER_BUDGET, and what it says of the
// pending messages it leaves out.
struct McpFitted {
  std::vector<McpItem> messages;   // each whole, oldest first
  std::vector<MarkedRow> rows;     // what each of them was read from
  Json too_large = Json::array();  // {id, from, size} of those no answer can carry
  // Pending beside these, for a later answer, counted up to
  // MCP_MORE_COUNTED, which then means at least that many.
  std::int64_t more = 0;
};

// Room kept in every answer for all but its messages: the envelope, the
// request's id, more, note and the first names of too_large. A message
// whose copies need more than the rest of the budget is too large.
constexpr std::size_t ANSWER_ROOM = std::size_t{64} << 10;

// The response line to `id` that carries the messages of `fitted` as a
// tool result or the inbox says them, with more, too_large and the note;
// `taking` when they are taken. Byte for byte what mcp_dump makes of the
// same answer built as JSON.
std::string mcp_fitted_line(const McpSession& session, McpCarrier carrier, const Json& id,
                            const McpFitted& fitted, bool taking);
// The bytes that `item` adds to an answer's line as a member of an array.
std::size_t mcp_line_cost(McpCarrier carrier, const McpItem& item);

// Hands the pending rows, oldest first, at most `limit`, one at a time to
// the visitor until it returns false (read_spool_each on some connection).
using McpRowVisitor = std::function<bool(SpooledMessage&)>;
using McpReadEach =
    std::function<std::expected<void, DbError>(std::int64_t limit, const McpRowVisitor&)>;

// Counts the pending rows after an id, up to MCP_MORE_COUNTED (the count
// of a spool connection, count_pending_after).
using McpCountAfter = std::function<std::expected<std::int64_t, DbError>(std::int64_t after_id)>;

// The pending rows, oldest first, that one answer to `id` carries whole,
// read one at a time through `each`, at most `limit`; those too large are
// named instead, and `pending` counts those after them for `more`. On
// failure the spool's error.
std::expected<McpFitted, DbError> mcp_fit(const McpSession& session, McpCarrier carrier,
                                          const Json& id, std::int64_t limit, bool taking,
                                          const McpReadEach& each, const McpCountAfter& pending);

// ---------------------------------------------------------------------------
// Takes and waits (takes.cpp)

// Another process holds the owl's reader lock.
struct McpBusy {
  std::uint32_t holder_pid = 0;  // 0 when it could not be read
};

// A take's answer, and whether it tells what this client has not yet heard:
// messages, an error, or a message too large for it not named to it before
// (a wait answers only then).
struct McpTaken {
  McpResult result;
  bool news = true;
};

// Reads up to `limit` pending messages that fit one answer under the reader
// lock, waiting up to `lock_wait` for it, as the answer to request `id`: the
// rows stay in flight, the lock held, until mcp_answer_written.
std::variant<McpTaken, McpBusy> mcp_take(McpSession& session, const Json& id, std::int64_t limit,
                                         std::chrono::milliseconds lock_wait);
// What a fetch tells of the reader lock held by another process.
std::string mcp_busy_text(const McpSession& session, const McpBusy& busy);
// read_message: the part of pending message `id` from `offset` on; its last
// part, unless `peek`, takes it, in flight until mcp_answer_written.
Json mcp_read_message_part(McpSession& session, const Json& request_id, std::int64_t id,
                           std::int64_t offset, bool peek);
// A wait_for_messages past its checks: the answer, or nothing when it waits.
std::optional<McpResult> mcp_start_wait(McpSession& session, const Json& id, const Json& params,
                                        std::int64_t timeout, std::int64_t limit,
                                        McpClock::time_point now);
// A cancellation of request `id` (as JSON text) that the server answered
// already: what that answer took goes back to pending, within
// MCP_CANCEL_WINDOW of its writing.
void mcp_cancel_answered(McpSession& session, const std::string& id, McpClock::time_point now);

}  // namespace qel

#endif  // QEL_MCP_INTERNAL_H_
