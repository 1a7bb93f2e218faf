#ifndef QEL_SPOOL_H_
#define QEL_SPOOL_H_

// A perch's spool: the SQLite database spool.db of messages waiting for the
// agent, and the empty marker file .has-messages beside it. Senders append;
// the agent host reads, takes and marks. Every call opens its own connection
// and closes it before returning; processes meet only in the files.
//
// A row is pending when delivered = 0, deferred = 0 and it has not expired.
// It has expired when ttl_seconds > 0 and created_at + ttl_seconds <= now.
// Spools of older layouts, without ttl_seconds or without delivered and
// deferred, read as if those columns held 0.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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

// The commit of an append failed with an I/O error (SQLITE_IOERR and its
// extended codes) or a full disk (SQLITE_FULL): what it wrote may have
// reached the disk or not, so its row may be stored.
struct AppendUncertain {
  DbError error;
};
// Why an append failed: it stored nothing (DbError), or it may have.
using AppendError = std::variant<DbError, AppendUncertain>;

// enqueue_message with a time-to-live: the row expires `ttl_seconds` after
// its created_at (0 for never), in one write transaction (BEGIN IMMEDIATE).
// On success returns the new row's id. On failure the error, and the marker
// is left as it was: AppendUncertain when the commit failed with an I/O
// error or a full disk, else the DbError, and no row is stored.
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
  std::optional<std::int64_t> now{};  // Unix seconds that expiry is judged at; the clock when absent
  std::int64_t after_id = 0;          // only rows with a greater id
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
// `now` (Unix seconds; the clock when absent).
[[nodiscard]] std::expected<std::int64_t, DbError> count_pending(
    const std::filesystem::path& perch_dir, std::optional<std::int64_t> now = {});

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

}  // namespace qel

#endif  // QEL_SPOOL_H_
