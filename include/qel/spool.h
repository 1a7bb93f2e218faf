#ifndef QEL_SPOOL_H_
#define QEL_SPOOL_H_

// A perch's spool: the SQLite database spool.db of messages waiting for the
// agent, and the empty marker file .has-messages beside it. Senders append;
// the agent host reads, takes and marks. A call given a perch directory
// opens its own connection and closes it before returning; one given a
// Spool works on the connection the handle keeps. Processes meet only in
// the files.
//
// A row is pending when delivered = 0, deferred = 0 and it has not expired.
// It has expired when ttl_seconds > 0 and created_at + ttl_seconds <= now.
// Spools of older layouts, without ttl_seconds or without delivered and
// deferred, read as if those columns held 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/error.h"

namespace qel {

// Creates the messages table; SQLite keeps this text, less "IF NOT EXISTS",
// as the table's definition, which the agent hosts read back.
extern const char* const SPOOL_CREATE_TABLE_SQL;

// Appends one message (created_at the current Unix time, ttl_seconds,
// delivered and deferred 0) and then rewrites the marker.
// On failure returns the error and leaves the marker as it was. Fatal
// "System clock before UNIX epoch" when the clock reads before 1970. No
// connection or statement outlives the call.
[[nodiscard]] std::expected<void, DbError> enqueue_message(const std::filesystem::path& perch_dir,
                                                           std::string_view from_id,
                                                           std::string_view body);

// Why an append failed. `may_be_stored` is set when the commit itself
// failed with an I/O error (SQLITE_IOERR and its extended codes) or a full
// disk (SQLITE_FULL): what it wrote may have reached the disk or not, so
// its row may be stored. Otherwise nothing was stored.
struct AppendError {
  DbError error;
  bool may_be_stored = false;
};

// enqueue_message with a time-to-live: the row expires `ttl_seconds` after
// its created_at (0 for never), in one write transaction (BEGIN IMMEDIATE).
// On success returns the new row's id. On failure the error, and the marker
// is left as it was.
[[nodiscard]] std::expected<std::int64_t, AppendError> enqueue_message_with_ttl(
    const std::filesystem::path& perch_dir, std::string_view from_id, std::string_view body,
    std::int64_t ttl_seconds);

// One message of a batch append.
struct SpoolEntry {
  std::string_view from_id;
  std::string_view body;
  std::int64_t ttl_seconds = 0;
  bool delivered = false;  // stored as already shown, by a receiver that showed it unstored
};

// Appends every entry in one write transaction (BEGIN IMMEDIATE), so that a
// batch costs one commit, then rewrites the marker. On success returns the
// new rows' ids in order; on failure the error, and no row is written.
[[nodiscard]] std::expected<std::vector<std::int64_t>, DbError> enqueue_messages(
    const std::filesystem::path& perch_dir, std::span<const SpoolEntry> entries);

// Writes <perch_dir>/.has-messages as an empty file, creating the directory
// when needed. Every failure is ignored.
void mark_has_messages(const std::filesystem::path& perch_dir);

// ---------------------------------------------------------------------------
// Reading and taking, for the agent host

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
  std::optional<std::int64_t>
      now{};                  // Unix seconds that expiry is judged at; the clock when absent
  std::int64_t after_id = 0;  // only rows with a greater id
};

// The rows of <perch_dir>/spool.db that `options` selects, oldest first (the
// first `limit` of them). Opens read-only and creates nothing: no perch, no
// file and no table are made, and a spool without them holds no rows.
// On success returns the rows. On failure returns the error.
[[nodiscard]] std::expected<std::vector<SpooledMessage>, DbError> read_spool(
    const std::filesystem::path& perch_dir, const ReadOptions& options = {});

// The highest id in the spool, 0 when it holds no row or does not exist,
// read as read_spool reads.
[[nodiscard]] std::expected<std::int64_t, DbError> last_spool_id(
    const std::filesystem::path& perch_dir);

// The number of pending rows, read as read_spool reads, expiry judged at
// `now` (Unix seconds; the clock when absent), counting no further than
// `most` (all of them when negative): a count bounded thus reads no more
// rows than it counts. On success the count; on failure the error.
[[nodiscard]] std::expected<std::int64_t, DbError> count_pending(
    const std::filesystem::path& perch_dir, std::optional<std::int64_t> now = {},
    std::int64_t most = -1);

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
[[nodiscard]] std::expected<bool, DbError> undefer_message(const std::filesystem::path& perch_dir,
                                                           std::int64_t id);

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

// What waits in a spool.
struct PendingSummary {
  std::int64_t count = 0;                         // pending rows
  std::optional<std::int64_t> oldest_created_at;  // the first of them's; absent when none
};

// The pending rows of <perch_dir>/spool.db, expiry judged at `now` (Unix
// seconds), counted in one statement: the count and the oldest are of one
// moment. Creates and writes nothing; no file or table holds none pending.
// On success returns the summary. On failure the error.
[[nodiscard]] std::expected<PendingSummary, DbError> pending_summary(
    const std::filesystem::path& perch_dir, std::int64_t now);

// ---------------------------------------------------------------------------
// A spool held open, for a process that works on one spool again and again

// How a held spool's connection is set up (see docs/design.md, stores).
enum class SpoolUse {
  Calls,     // as the calls on a perch directory set theirs up
  Appends,   // one append after another (a sender's spool): the WAL is kept, not cut
  Stores,    // takes turns at the write lock through bursts, storing: fold_spool when idle
  Marks,     // as Stores, for a reader that marks: a mark does not wait for the disk
  ReadOnly,  // reads an existing spool, writes none of its files
};

// A connection to one perch's spool that stays open between calls, with
// its setup. Move-only; the connection closes with the handle.
class Spool {
 public:
  struct Impl;
  Spool() noexcept;
  explicit Spool(std::unique_ptr<Impl> impl) noexcept;
  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();
  // Whether the handle is of a perch (a default-made one is of none).
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A handle of <perch_dir>/spool.db that opens nothing yet: its first call
// opens the spool (as enqueue_message does, or read-only for ReadOnly).
[[nodiscard]] Spool spool_handle(const std::filesystem::path& perch_dir,
                                 SpoolUse use = SpoolUse::Calls);

// spool_handle and its connection opened now. On success returns the
// handle. On failure the error; a ReadOnly spool must exist.
[[nodiscard]] std::expected<Spool, DbError> hold_spool(const std::filesystem::path& perch_dir,
                                                       SpoolUse use = SpoolUse::Calls);

// Keeps the connection while its file is the one at the path; else (the
// file removed, or renamed away and perhaps replaced, or no connection)
// folds its WAL into the file it has open, closes it and opens the path.
// On success returns whether it opened anew. On failure the error, and the
// handle holds no connection.
[[nodiscard]] std::expected<bool, DbError> refresh_spool(Spool& spool);

// Closes the connection, without folding: the next call opens the path
// again. For a caller whose call on it failed.
void release_spool(Spool& spool);

// Folds the WAL back into the file now, for a Stores or Marks spool that
// has fallen idle; left for later when a reader is in the way.
void fold_spool(Spool& spool);

// The calls of the same names on the handle's connection, opening it first
// when it holds none; no call reopens a moved file (refresh_spool does).
// On success and on failure as the calls on a perch directory, but for a
// missing file, which any but a ReadOnly handle creates.
[[nodiscard]] std::expected<std::int64_t, AppendError> append_message(Spool& spool,
                                                                      std::string_view from_id,
                                                                      std::string_view body,
                                                                      std::int64_t ttl_seconds);
[[nodiscard]] std::expected<std::vector<std::int64_t>, DbError> append_messages(
    Spool& spool, std::span<const SpoolEntry> entries);
[[nodiscard]] std::expected<std::vector<SpooledMessage>, DbError> read_spool(
    Spool& spool, const ReadOptions& options = {});
[[nodiscard]] std::expected<std::int64_t, DbError> last_spool_id(Spool& spool);
[[nodiscard]] std::expected<std::int64_t, DbError> mark_delivered(
    Spool& spool, std::span<const std::int64_t> ids);
// Hands each row read_spool(spool, options) returns to `row` as it is
// read, oldest first, until `row` returns false: one row in memory at a
// time. On success returns nothing. On failure the error, after the rows
// handed over before it.
[[nodiscard]] std::expected<void, DbError> read_spool_each(
    Spool& spool, const ReadOptions& options, const std::function<bool(SpooledMessage&)>& row);

// The pending rows with an id above `after_id`, expiry judged now, counted
// no further than `most` (all of them when negative); a spool without its
// table has none. On success the count; on failure the error.
[[nodiscard]] std::expected<std::int64_t, DbError> count_pending_after(Spool& spool,
                                                                       std::int64_t after_id,
                                                                       std::int64_t most = -1);

// Runs `reads`, calls on `spool`, in one read transaction, so that what
// they read is of one moment. A transaction that cannot begin leaves each
// read its own.
void read_at_once(Spool& spool, const std::function<void()>& reads);

// A row as a reader marked it delivered: what tells it from a row that took
// its id later in a spool made anew.
struct MarkedRow {
  std::int64_t id = 0;
  std::string from_id;
  std::int64_t created_at = 0;
  std::int64_t body_bytes = 0;
};

// Puts the rows back to pending (delivered = 0) where they still are as
// marked: delivered, with the same sender, time and body length; in one
// write transaction, rewriting .has-messages when any was put back.
// On success returns how many. On failure the error, and none is put back.
[[nodiscard]] std::expected<std::int64_t, DbError> unmark_delivered(
    Spool& spool, std::span<const MarkedRow> rows);

// Part of a pending row's body: `row` with `body` holding at most `length`
// bytes of it from `offset` on, and the whole body's size in bytes.
struct BodyPart {
  SpooledMessage row;
  std::int64_t size = 0;
};

// The part of pending row `id`'s body from byte `offset` on, at most
// `length` bytes, expiry judged now. On success returns the part, or
// nullopt when the row is not pending (taken, deferred, expired or never
// stored). On failure the error.
[[nodiscard]] std::expected<std::optional<BodyPart>, DbError> read_body_part(Spool& spool,
                                                                             std::int64_t id,
                                                                             std::int64_t offset,
                                                                             std::int64_t length);

}  // namespace qel

#endif  // QEL_SPOOL_H_
