#ifndef QEL_MCP_MCP_H_
#define QEL_MCP_MCP_H_

// One owl's side of the Model Context Protocol: JSON-RPC 2.0 messages, one
// a line, answered with the tools send_message, fetch_messages,
// wait_for_messages, peek_messages, read_message and list_owls and the
// resource qel://inbox. This layer starts no thread and reads no stream: a server
// loop hands it each input line and each arrival, writes out the messages it
// returns and says when they are written. Every call answers through its
// result and never throws; a failure of the stores becomes an error answer.
//
// Taking is showing: an answer that carries pending messages is read under
// the perch's reader lock (.reader-lock, as qel recv and qel hook take it),
// and its rows are marked delivered only once the server loop says that the
// answer is written and flushed (mcp_answer_written). Until then no other
// answer takes, so at most one answer's rows are in flight, and a server
// killed before the write leaves them pending.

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
// How long fetch_messages waits for another reader (qel hook, qel recv) to
// let go of the reader lock before it says who holds it. A wait does not
// wait for the lock: it tries again this often while it lasts.
inline constexpr std::chrono::milliseconds MCP_READER_LOCK_WAIT{250};
// A notifications/cancelled that names a request answered no longer ago
// than this puts the messages that answer carried back to pending: the
// client gave up on it (its time-out) before it read the answer, and would
// otherwise lose them. The last 16 answers that carried messages are kept
// for it.
inline constexpr std::chrono::seconds MCP_CANCEL_WINDOW{10};

// The most bytes an answer line that carries messages may hold (fetch,
// wait, peek and the inbox). The common stdio client closes its session
// once the bytes it holds unparsed pass 10 MiB: the line, plus the read it
// came in with (64 KiB); and it copies what it holds on every read, so a
// line costs it as its square. A tool result carries each body twice (its
// structuredContent and the text of it, escaped once more), so a body of
// up to about 2 MiB fits one answer. Such an answer carries as many whole
// messages as fit, oldest first, and says in `more` how many stay pending
// for a later call; a message that no answer can carry stays pending and is
// named in `too_large` with its size. read_message reads such a message in
// parts of at most this budget, by id and byte offset (each cut before a
// UTF-8 sequence, never within one), and takes it with the answer that
// carries its last part, once that answer is written.
inline constexpr std::size_t MCP_ANSWER_BUDGET = std::size_t{4} << 20;

// The deepest that arrays and objects may nest in an input line, the
// message itself counting as one level. The requests of this server nest
// three levels (message, params, arguments) and a client's _meta a few
// more; a value nested deeper is refused as the line is parsed (-32600,
// with the request's id when that can be read; a notification is dropped),
// so that copying, comparing or writing what was read, which recurse,
// never meet it: at this depth they take a few KiB of stack.
inline constexpr std::size_t MCP_MAX_DEPTH = 64;

// The longest input line read. The largest request is a send_message whose
// body is as long as a running owl takes (MAX_RECEIVED_PAYLOAD, 64 MiB);
// JSON's escapes lengthen text by a few percent, and a body of control
// characters up to sixfold, so this leaves half as much again. A longer
// line is not held: it is read to its end and thrown away, and answered
// by mcp_line_too_long.
inline constexpr std::size_t MCP_MAX_LINE = std::size_t{96} << 20;

using McpClock = std::chrono::steady_clock;

// A wait_for_messages that found nothing pending yet.
struct McpWait {
  std::string request_id;      // the request's id as JSON text
  std::int64_t limit = 20;
  McpClock::time_point deadline;
  std::string progress_token;  // as JSON text; empty when the request carried none
  McpClock::time_point next_progress;
  std::int64_t progress = 0;   // notifications sent so far
};

// The rows of the answer in flight and of the last answers written (mcp.cpp).
struct McpTakes;

struct McpSession {
  std::string owl;                   // the server's own owl id, the sender of what it sends
  std::filesystem::path perch;       // its perch, whose spool the tools read and take from
  std::string server_version;        // serverInfo.version

  std::shared_ptr<void> held_stores{};  // see mcp_hold_stores

  bool initialized = false;          // initialize has been answered
  std::string protocol_version{};    // as negotiated
  bool subscribed = false;           // to qel://inbox
  bool client_ready = false;         // notifications/initialized has come
  std::string log_level = "info";    // the least a log notification must be (logging/setLevel)
  std::string watching{};            // why the server does not receive as its owl; empty while it does
  std::vector<McpWait> waits{};      // oldest first
  std::shared_ptr<McpTakes> takes{};  // made by the first take
};

// Messages to write, each one line of JSON without its line feed.
using McpOutput = std::vector<std::string>;

// Opens a connection to the registry and one to the owl's spool, and keeps
// them in the session. send_message then delivers through connections kept
// open: its registry lookups on the registry's, its appends on one to the
// target's spool (the last 16 targets), each reopened when its file is no
// longer the one at its path. The other calls open their own connections;
// while one to the same database stays open in this process, such an open
// finds SQLite's shared index in place and its close does not checkpoint.
// Failures are ignored: what cannot be held is opened by each call.
void mcp_hold_stores(McpSession& session);

// Answers a line longer than MCP_MAX_LINE, of which the server loop kept
// only the first bytes (`head`) and threw the rest away: -32600, with the
// request's id when `head` names it before anything else is nested (as
// clients write the id before the params); nothing else is done.
[[nodiscard]] McpOutput mcp_line_too_long(std::string_view head);

// Handles one input line at `now`: a request is answered, except a
// wait_for_messages that finds nothing pending (or the reader lock held),
// which joins session.waits; a notification is acted on and answered by
// nothing; a response from the client is ignored. Returns the messages to
// write, in order. When an answer among them carries messages
// (mcp_answer_in_flight), the caller writes and flushes them and calls
// mcp_answer_written before its next call.
[[nodiscard]] McpOutput mcp_handle_line(McpSession& session, std::string_view line,
                                        McpClock::time_point now);

// Answers the waits that can be answered at `now`, oldest first: the oldest
// takes up to its limit of pending messages, as fetch_messages does, and one
// past its deadline answers with none; a wait whose progress time has come
// gets its notifications/progress. Unless `arrived` says that a message came
// in, a read comes first, so that an empty spool costs no lock and no write
// transaction. Returns the messages to write. When a wait took messages
// (mcp_answer_in_flight), it returns at once with that answer: the caller
// writes it, calls mcp_answer_written, and calls again for the other waits.
[[nodiscard]] McpOutput mcp_serve_waits(McpSession& session, McpClock::time_point now,
                                        bool arrived = false);

// Whether the messages last returned carry taken rows not yet marked.
[[nodiscard]] bool mcp_answer_in_flight(const McpSession& session);

// Says whether the messages last returned were written and flushed
// (`written`) at `now`. Written: the rows of the answer among them are
// marked delivered, and kept in mind for a cancellation of its request; not
// written: they stay pending. Either way the reader lock is let go. Does
// nothing when no answer is in flight.
// On success returns nothing. On failure (the mark failed, and the rows
// stay pending, to be shown again) the cause, for the server to report.
[[nodiscard]] std::expected<void, std::string> mcp_answer_written(McpSession& session, bool written,
                                                                  McpClock::time_point now);

// Holds a frame that the receiver took from `from` at `received_at` (Unix
// seconds) and could not store, so that the next fetch_messages or
// wait_for_messages carries it, before anything of the spool, with id 0:
// the server then holds its only copy. It leaves the session only once
// the answer carrying it is written (mcp_answer_written); what the
// receiver stores of it later is stored as delivered.
void mcp_hold_unstored(McpSession& session, std::string from, std::string body,
                       std::int64_t received_at);

// Tells the session why the server does not receive as its owl and only
// watches the spool (`reason`), or, with an empty reason, that it receives
// again; list_owls says so from then on. Returns notifications/message at
// level "warning" saying it, when the client is ready (else it is sent once
// notifications/initialized comes) and has not asked for a higher level;
// nothing for a reason already told.
[[nodiscard]] McpOutput mcp_set_watching(McpSession& session, std::string reason);

// notifications/resources/updated for qel://inbox when the client has
// subscribed to it, else nothing: for the server loop to send on each
// arrival.
[[nodiscard]] McpOutput mcp_inbox_updated(const McpSession& session);

// The earliest deadline or progress time among the waits, or the retry of a
// take that found the reader lock held; nullopt without waits.
[[nodiscard]] std::optional<McpClock::time_point> mcp_next_deadline(const McpSession& session);

}  // namespace qel

#endif  // QEL_MCP_MCP_H_
