#ifndef QEL_MCP_MCP_H_
#define QEL_MCP_MCP_H_

// One owl's side of the Model Context Protocol, private to qel mcp: lines of
// JSON-RPC 2.0 in, lines out, with no thread and no stream of its own (the
// server loop is tools/mcp_command.cpp). No call throws; a failure of the
// stores becomes an error answer. How taking and marking work, and the
// answer budget: docs/design.md, "mcp".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sender.h"
#include "qel/spool.h"

namespace qel {

// The resource that lists the owl's pending messages.
inline constexpr std::string_view MCP_INBOX_URI = "qel://inbox";
// Answered to a client that asks for a version this server does not speak.
inline constexpr std::string_view MCP_LATEST_VERSION = "2025-11-25";
// The longest a wait_for_messages may wait.
inline constexpr std::int64_t MCP_MAX_WAIT_SECONDS = 300;
// How long a wait_for_messages waits by default: below the 60 s request
// time-out of the common clients, so that its empty answer comes before the
// client gives up on it.
inline constexpr std::int64_t MCP_DEFAULT_WAIT_SECONDS = 45;
// How often a wait that carries a progressToken reports that it still waits.
inline constexpr std::chrono::seconds MCP_PROGRESS_INTERVAL{10};
// How long fetch_messages waits for another reader to let go of the reader
// lock before it says who holds it; a wait tries again this often instead.
inline constexpr std::chrono::milliseconds MCP_READER_LOCK_WAIT{250};
// A notifications/cancelled for a request answered no longer ago than this
// puts what that answer carried back to pending (of the last 16 answers).
inline constexpr std::chrono::seconds MCP_CANCEL_WINDOW{10};

// The most bytes an answer line that carries messages may hold (fetch,
// wait, peek, read_message and the inbox): well below the 10 MiB line at
// which the common stdio client drops its session, with each body carried
// twice. Why this figure, and how larger messages are read: docs/design.md.
inline constexpr std::size_t MCP_ANSWER_BUDGET = std::size_t{4} << 20;

// How far an answer counts the pending messages it leaves for later
// (`more`): at this many it stops, and says "at least" so many, so that an
// answer costs the same however long the backlog behind it.
inline constexpr std::int64_t MCP_MORE_COUNTED = 100;

// The deepest that arrays and objects may nest in an input line, the
// message counting as one. A line nested deeper is refused as it is parsed
// (-32600 with its id when that can be read), so that nothing recursive
// ever meets it.
inline constexpr std::size_t MCP_MAX_DEPTH = 64;

// The longest input line read: a send_message of the largest body a running
// owl takes (64 MiB), escaped, with room to spare. A longer line is thrown
// away as it is read, and answered by mcp_line_too_long.
inline constexpr std::size_t MCP_MAX_LINE = std::size_t{96} << 20;

using McpClock = std::chrono::steady_clock;

// A wait_for_messages that found nothing pending yet.
struct McpWait {
  std::string request_id;  // the request's id as JSON text
  std::int64_t limit = 20;
  McpClock::time_point deadline;
  std::string progress_token;  // as JSON text; empty when the request carried none
  McpClock::time_point next_progress;
  std::int64_t progress = 0;  // notifications sent so far
};

// The rows of the answer in flight and of the last answers written (takes.cpp).
struct McpTakes;

struct McpSession {
  std::string owl;              // the server's own owl id, the sender of what it sends
  std::filesystem::path perch;  // its perch, whose spool the tools read and take from
  std::string server_version;   // serverInfo.version

  std::optional<Sender> sender{};  // held by mcp_hold_stores; else each send opens its own
  Spool own_spool{};               // held by mcp_hold_stores, for the other calls' opens

  bool initialized = false;        // initialize has been answered
  std::string protocol_version{};  // as negotiated
  bool subscribed = false;         // to qel://inbox
  bool client_ready = false;       // notifications/initialized has come
  std::string log_level = "info";  // the least a log notification must be (logging/setLevel)
  std::string watching{};        // why the server does not receive as its owl; empty while it does
  std::vector<McpWait> waits{};  // oldest first
  std::shared_ptr<McpTakes> takes{};  // made by the first take
  // Set by the server loop while it receives: called before fetch_messages,
  // peek_messages and a read of the inbox look at the spool, it returns once
  // the receiver has stored what it had been sent by then (a frame it could
  // not store given to mcp_hold_unstored), within a bound, so that a message
  // whose send returned before the request is in the answer.
  std::function<void()> catch_up{};
};

// Messages to write, each one line of JSON without its line feed.
using McpOutput = std::vector<std::string>;

// Holds the registry and the owl's own spool open in the session, so that
// send_message delivers through a Sender and the other calls' opens find
// SQLite's shared index in place. Failures are ignored: what cannot be held
// is opened by each call.
void mcp_hold_stores(McpSession& session);

// The answer to a line longer than MCP_MAX_LINE, of which the server loop
// kept only the first bytes (`head`): -32600, with the request's id when
// `head` names it before anything nested.
[[nodiscard]] McpOutput mcp_line_too_long(std::string_view head);

// Handles one input line at `now` and returns the messages to write, in
// order: a request's answer (a wait that finds nothing joins session.waits),
// nothing for a notification or a response. When one carries messages
// (mcp_answer_in_flight), the caller writes it and calls mcp_answer_written.
[[nodiscard]] McpOutput mcp_handle_line(McpSession& session, std::string_view line,
                                        McpClock::time_point now);

// Answers the waits due at `now`, oldest first (messages taken, an empty
// answer at a deadline, progress), returning at once after one that takes:
// the caller writes it, calls mcp_answer_written, and calls again. Unless
// `arrived`, a cheap read first sees whether anything is pending.
[[nodiscard]] McpOutput mcp_serve_waits(McpSession& session, McpClock::time_point now,
                                        bool arrived = false);

// Whether the messages last returned carry taken rows not yet marked.
[[nodiscard]] bool mcp_answer_in_flight(const McpSession& session);

// Says whether the answer in flight was written and flushed at `now`:
// written, its rows are marked delivered; not, they stay pending; either
// way the reader lock goes. On success nothing. On failure the mark's
// error, the rows still pending, for the server to report.
[[nodiscard]] std::expected<void, std::string> mcp_answer_written(McpSession& session, bool written,
                                                                  McpClock::time_point now);

// Holds a frame the receiver took from `from` at `received_at` (Unix
// seconds) and could not store: its only copy, carried with id 0 by the next
// fetch or wait before the spool's rows, and let go once that answer is
// written.
void mcp_hold_unstored(McpSession& session, std::string from, std::string body,
                       std::int64_t received_at);

// Tells the session why the server only watches the spool (`reason`), or,
// empty, that it receives again, as list_owls then says. Returns a
// "warning" notifications/message for a new reason when the client is ready
// and listening at that level (else it goes once the client is).
[[nodiscard]] McpOutput mcp_set_watching(McpSession& session, std::string reason);

// For each arrival: notifications/resources/updated for qel://inbox when
// the client subscribed to it, else nothing.
[[nodiscard]] McpOutput mcp_inbox_updated(const McpSession& session);

// The earliest deadline or progress time among the waits (or the retry of
// a take that met the reader lock held); nullopt without waits.
[[nodiscard]] std::optional<McpClock::time_point> mcp_next_deadline(const McpSession& session);

}  // namespace qel

#endif  // QEL_MCP_MCP_H_
