#ifndef QEL_SPOOL_H_
#define QEL_SPOOL_H_

// A perch's spool: the SQLite database spool.db of messages waiting for the
// agent, and the empty marker file .has-messages beside it. This module only
// appends; the agent host reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "qel/error.h"

struct sqlite3;

namespace qel {

// An open SQLite connection, closed when released. sqlite3.h stays out of
// every public header.
struct DbCloser {
  void operator()(sqlite3* db) const;
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// Creates the messages table; SQLite keeps this text, less "IF NOT EXISTS",
// as the table's definition, which the agent hosts read back.
extern const char* const SPOOL_CREATE_TABLE_SQL;

// Creates the perch directory (and parents) when a metadata query on it
// fails, opens <perch_dir>/spool.db with the shared connection setup,
// creates the messages table and adds the delivered and deferred columns to
// an older table (their failures are discarded).
// On success returns the connection, which the caller closes. On failure
// returns the error; a directory that cannot be created is a wrapped I/O
// error and no database is touched.
[[nodiscard]] std::expected<Db, DbError> open_spool(const std::filesystem::path& perch_dir);

// Appends one message (created_at the current Unix time, ttl_seconds,
// delivered and deferred 0) and then rewrites the marker.
// On failure returns the error and leaves the marker as it was. Fatal
// "System clock before UNIX epoch" when the clock reads before 1970. No
// connection or statement outlives the call.
[[nodiscard]] std::expected<void, DbError> enqueue_message(const std::filesystem::path& perch_dir,
                                                           std::string_view from_id,
                                                           std::string_view body);

// enqueue_message with a time-to-live: the row expires `ttl_seconds` after
// its created_at (0 for never). For the agent side's own appends; delivery
// never passes one. On success returns the new row's id; on failure as
// enqueue_message.
[[nodiscard]] std::expected<std::int64_t, DbError> enqueue_message_with_ttl(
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

// enqueue_messages on a connection from open_spool that the caller keeps
// open across appends. On failure the transaction is rolled back.
[[nodiscard]] std::expected<std::vector<std::int64_t>, DbError> append_messages(
    sqlite3* db, const std::filesystem::path& perch_dir, std::span<const SpoolEntry> entries);

// Writes <perch_dir>/.has-messages as an empty file, creating the directory
// when needed. Every failure is ignored.
void mark_has_messages(const std::filesystem::path& perch_dir);

}  // namespace qel

#endif  // QEL_SPOOL_H_
