#ifndef QEL_AGENT_H_
#define QEL_AGENT_H_

// The agent's side of a perch: reading and taking what its spool holds,
// registering a running agent, and receiving the frames sent to it.
// Every call opens its own connection and closes it before returning, like
// the rest of the library; processes meet only in the files.
//
// A row is pending when delivered = 0, deferred = 0 and it has not expired.
// It has expired when ttl_seconds > 0 and created_at + ttl_seconds <= now.
// Spools of older layouts, without ttl_seconds or without delivered and
// deferred, read as if those columns held 0.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "qel/error.h"
#include "qel/frame.h"
#include "qel/socket_address.h"

namespace qel {

// One row of a spool's messages table.
struct SpooledMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t ttl_seconds = 0;
  std::int64_t delivered = 0;
  std::int64_t deferred = 0;
  bool operator==(const SpooledMessage&) const = default;
};

enum class SpoolSelection { Pending, All };

struct ReadOptions {
  std::int64_t limit = -1;  // at most this many rows; negative for no limit
  SpoolSelection selection = SpoolSelection::Pending;
  std::optional<std::int64_t> now{};  // Unix seconds that expiry is judged at; the clock when absent
  std::int64_t after_id = 0;          // only rows with a greater id
};

// The rows of <perch_dir>/spool.db that `options` selects, oldest first (the
// first `limit` of them). Opens read-only and creates nothing: no perch, no
// file and no table are made, and a spool without them holds no rows.
// On success returns the rows. On failure returns the error.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, DbError> read_spool(
    const std::filesystem::path& perch_dir, const ReadOptions& options = {});

// The number of pending rows, read as read_spool reads.
[[nodiscard]] std::expected<std::int64_t, DbError> count_pending(
    const std::filesystem::path& perch_dir);

// Takes up to `limit` pending rows, oldest first, and sets delivered = 1 on
// exactly those rows in one write transaction (BEGIN IMMEDIATE), so that two
// takers never receive the same row. Removes .has-messages before the
// transaction and writes it again after the commit when pending rows
// remain; since every append writes the marker after its own commit, a
// pending row is never left without one. A spool of an older layout gains
// the delivered and deferred columns; a missing spool.db gives no rows and
// is not created.
// On success returns the rows as they were before the take (delivered 0).
// On failure returns the error and no row is marked.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, DbError> take_pending(
    const std::filesystem::path& perch_dir, std::int64_t limit);

// Sets delivered = 1 on the rows `ids`, in one write transaction: for a
// host that shows the rows it has read and then marks them (at least once,
// where take_pending is at most once).
// On success returns how many of the rows exist. On failure the error, and
// no row is marked.
[[nodiscard]] std::expected<std::int64_t, DbError> mark_delivered(
    const std::filesystem::path& perch_dir, std::span<const std::int64_t> ids);

// Sets (defer) or clears (undefer) the deferred flag of row `id`. Clearing
// it rewrites .has-messages, since the row may be pending again.
// On success returns whether a row with that id exists. On failure the error.
[[nodiscard]] std::expected<bool, DbError> defer_message(const std::filesystem::path& perch_dir,
                                                         std::int64_t id);
[[nodiscard]] std::expected<bool, DbError> undefer_message(
    const std::filesystem::path& perch_dir, std::int64_t id);

// Deletes the rows that are delivered or expired and were created more than
// `older_than_seconds` before now; nothing else. A missing spool.db is left
// missing. On success returns the number of rows deleted. On failure the
// error, and nothing is deleted.
[[nodiscard]] std::expected<std::int64_t, DbError> purge_spool(
    const std::filesystem::path& perch_dir, std::int64_t older_than_seconds);

// One stored value, as SQLite holds it. `text` carries the bytes of TEXT and
// BLOB values and SQLite's own text form of a REAL; it is empty otherwise.
struct StoredValue {
  enum class Type { Integer, Real, Text, Null };
  std::string_view column;
  Type type = Type::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// Calls `on_row` with every column of the newest `limit` rows (all of them
// when negative), oldest first, as stored: the columns that the table has,
// in its order, whatever their types. The values live until `on_row`
// returns; it returns false to stop the listing. Opens read-only and
// creates nothing, as read_spool does.
// On success (also when stopped) returns nothing. On failure the error.
[[nodiscard]] std::expected<void, DbError> list_spool(
    const std::filesystem::path& perch_dir, std::int64_t limit,
    const std::function<bool(std::span<const StoredValue> row)>& on_row);

// ---------------------------------------------------------------------------
// Registering a running agent in <owlery>/.registry

// Why an owl could not be registered: a live agent holds it, or the store
// failed.
struct RegisterError {
  bool taken = false;
  std::uint32_t holder_pid = 0;  // when taken
  std::string holder_address;    // when taken
  DbError db;                    // when not taken
};

std::string to_string(const RegisterError& e);

// Writes the owl's row (address, pid, started) in one write transaction
// (BEGIN IMMEDIATE), unless the row there belongs to another process that
// is alive and whose address accepts a connection (within 1 second). A row
// whose process has ended, or whose pid now names some other process that
// does not listen there, is stale and is replaced. Of two registrations
// racing for one owl exactly one wins.
// On success returns nothing. On failure the error: `taken` with the
// holder's pid and address, or the store's error; the row is left as it was.
[[nodiscard]] std::expected<void, RegisterError> register_owl(std::string_view owl_id,
                                                              std::string_view address,
                                                              std::uint32_t pid,
                                                              std::string_view started,
                                                              const std::filesystem::path& owlery);

// Removes the owl's row only while it is still ours: the same address and
// pid. On success returns whether a row was removed. On failure the error.
[[nodiscard]] std::expected<bool, DbError> unregister_owl(std::string_view owl_id,
                                                          std::string_view address,
                                                          std::uint32_t pid,
                                                          const std::filesystem::path& owlery);

// ---------------------------------------------------------------------------
// Receiving frames

struct ReceiverSocket;  // the listening socket of a receiver
struct ReceiverCloser {
  void operator()(ReceiverSocket* receiver) const;
};
using Receiver = std::unique_ptr<ReceiverSocket, ReceiverCloser>;

// Binds a listening TCP socket to `address` (port 0 picks a free one).
// On success returns it. On failure the error.
[[nodiscard]] std::expected<Receiver, std::error_code> open_receiver(const SocketAddress& address);

// The bound address as parse_socket_address reads it, for the registry:
// "127.0.0.1:41234" or "[::1]:41234". On failure the error.
[[nodiscard]] std::expected<std::string, std::error_code> receiver_address(
    const ReceiverSocket& receiver);

struct ReceiveOptions {
  // Durable mode: each frame is appended to this perch's spool before the
  // host sees it, so that a crash loses only what was not yet stored: the
  // accept queue and at most 64 frames read. The frames that came in while
  // the last commit ran share one transaction, on a connection that the
  // storing thread keeps open (and opens again when the file is replaced).
  std::optional<std::filesystem::path> durable_perch{};
  // A connection silent this long while it holds part of a frame is closed,
  // and so is one that has sent nothing for this long.
  std::chrono::milliseconds idle_timeout{10000};
  // At most this many connections open: beyond it no connection is taken
  // until one ends, since the kernel holds the senders meanwhile and a
  // connection closed unread would lose the frame in its buffer.
  std::size_t max_connections = 256;
  std::uint32_t max_payload = MAX_RECEIVED_PAYLOAD;
  // Durable mode: frames shown without an id because appends failed, and
  // still not stored this long after the first failure, end serving.
  std::chrono::milliseconds store_give_up{30000};
};

struct ReceiveHandlers {
  // A whole frame, parsed; `spool_id` is its row in durable mode (absent
  // when it could not be stored, which on_notice has been told). The views
  // live until the call returns. Returns false to stop serving.
  std::function<bool(const FramedMessage& message, std::optional<std::int64_t> spool_id)> on_message;
  // What a host may want to report: a refused frame, a partial frame
  // dropped with its connection, a failed append. Called from a thread of
  // its own, through a queue of at most 64 notices, so that a slow reader
  // of the host's output never holds up reading or storing: notices beyond
  // it are dropped and a later one says how many. Optional.
  std::function<void(std::string_view notice)> on_notice{};
  // Asked at least every 250 ms; true stops serving. Optional.
  std::function<bool()> should_stop{};
  // Durable mode, when an append fails: the receiver has closed its
  // listening socket, so that senders spool or fail on their own, and is
  // called with no address; the host unregisters. Once an append succeeds
  // again it listens anew, on the same port when it can, and is called with
  // the address it is bound to; the host registers that, and returns false
  // to stop serving. Optional.
  std::function<bool(std::optional<std::string_view> address)> on_listening{};
};

// Frames that were handed to on_message without a spool id and could not be
// stored within store_give_up of the first failure, or before serving
// stopped.
struct UnstoredFrames {
  std::size_t count = 0;
  DbError cause;
};

// Why serving ended other than by a handler: the listening socket failed,
// or frames could not be stored.
using ReceiveError = std::variant<std::error_code, UnstoredFrames>;

std::string to_string(const ReceiveError& e);

// Serves every connection to the receiver from this thread, frames in the
// order their last byte arrives, until a handler stops it. A connection may
// carry any number of frames; a frame longer than max_payload closes it, as
// does idle_timeout without a byte; a partial frame is dropped with its
// connection. Nothing is sent back. In durable mode a second thread
// commits while this one goes on reading, and calls on_message too:
// on_message, should_stop and on_listening are called one at a time, but
// not always from this thread. Frames read are stored (or handed over
// without an id) before it returns.
// On success (stopped) returns nothing. On failure the error.
[[nodiscard]] std::expected<void, ReceiveError> serve_frames(ReceiverSocket& receiver,
                                                             const ReceiveOptions& options,
                                                             const ReceiveHandlers& handlers);

// Durable mode: returns once on_message has been called for every frame
// whose row was committed before this call. A host that reads the spool on
// another thread and meets a row it was not told of calls this, then looks
// again: had this receiver stored the row, on_message has named it by now.
// Not to be called while holding a lock that on_message takes.
void wait_for_stored_reports(ReceiverSocket& receiver);

}  // namespace qel

#endif  // QEL_AGENT_H_
