/*
 * Keeps frames in an SQLite database inside a perch directory, bounded both by number of frames
 * and by total bytes. Frames are appended in one transaction, read back oldest first with their
 * ids, and deleted up to an id the caller names, so reading alone removes nothing. These steps
 * share the one connection a store holds, which is opened on first need and creates the directory
 * and table if they are missing. Counting works from the path instead, needs no store, and reports
 * zero where there is no file or no table.
 */
#include "qel/unverified_store.h"

#include <sqlite3.h>

#include <string_view>
#include <utility>

#include "common/db.h"
#include "platform/env.h"
#include "platform/files.h"
#include "qel/clock.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so a later frame always has a
// higher id; deletion up to an id relies on that.
constexpr const char* CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS frames (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  from_id TEXT NOT NULL,\n"
    "  body TEXT NOT NULL,\n"
    "  received_at INTEGER NOT NULL,\n"
    "  size INTEGER NOT NULL\n"  // of from_id and body, for the bound
    ")";

fs::path file_of(const fs::path& perch_dir) { return perch_dir / UNVERIFIED_FILE; }

// The view points into SQLite's own memory and holds only until the statement is next stepped,
// reset or finalized, so callers copy it. A NULL column gives an empty view.
std::string_view column_view(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

std::expected<Db, DbError> open_unverified(const fs::path& perch_dir) {
  if (!path_exists(perch_dir)) {
    if (auto made = create_dir_all(perch_dir); !made)
      return std::unexpected(
          DbError{0, 0,
                  "cannot create perch directory " +
                      path_to_utf8(perch_dir).value_or("(a path that is not UTF-8)"),
                  made.error()});
  }
  auto db = open_database(file_of(perch_dir));
  if (!db) return db;
  if (auto made = exec_once(db->get(), CREATE_TABLE_SQL); !made)
    return std::unexpected(std::move(made.error()));
  return db;
}

}  // namespace

// The path is kept beside the connection so that a dropped connection can be opened again.
struct UnverifiedStore::Impl {
  fs::path perch;
  Db db;  // none until the first call, and after a failed keep
};

UnverifiedStore::UnverifiedStore(const fs::path& perch_dir)
    : impl_(std::make_unique<Impl>(Impl{perch_dir, {}})) {}
// Defaulted here rather than in the class because destroying or replacing the pointer needs Impl
// to be a complete type.
UnverifiedStore::UnverifiedStore(UnverifiedStore&&) noexcept = default;
UnverifiedStore& UnverifiedStore::operator=(UnverifiedStore&&) noexcept = default;
UnverifiedStore::~UnverifiedStore() = default;

namespace {

// The store's connection, opened when it holds none.
std::expected<sqlite3*, DbError> connection(UnverifiedStore& store) {
  UnverifiedStore::Impl& held = store.impl();
  if (!held.db) {
    auto db = open_unverified(held.perch);
    if (!db) return std::unexpected(std::move(db.error()));
    held.db = std::move(*db);
  }
  return held.db.get();
}

// Returns how many frames from the front of the span were stored; fewer than given means the bound
// was reached, which is not an error. Any failure returns before the commit.
std::expected<std::size_t, DbError> keep_on(sqlite3* db, std::span<const SpoolEntry> frames) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // sum() over an empty table is NULL, which coalesce turns into 0.
  auto held = prepare(db, "SELECT count(*), coalesce(sum(size), 0) FROM frames");
  if (!held) return std::unexpected(std::move(held.error()));
  int rc = sqlite3_step(held->get());
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  std::int64_t count = sqlite3_column_int64(held->get(), 0);
  std::int64_t bytes = sqlite3_column_int64(held->get(), 1);
  held->reset();
  auto insert =
      prepare(db, "INSERT INTO frames (from_id, body, received_at, size) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  const std::int64_t now = unix_seconds_now();
  std::size_t kept = 0;
  for (const SpoolEntry& frame : frames) {
    const auto size = static_cast<std::int64_t>(frame.from_id.size() + frame.body.size());
    // Stops at the first frame that does not fit, without trying smaller ones behind it, so the
    // kept frames are an unbroken run from the start. With 10 bytes left and sizes 6, 5 and 3, the
    // first is kept, the second would need 11, and the result is 1.
    if (count + 1 > MAX_UNVERIFIED_FRAMES || bytes + size > MAX_UNVERIFIED_BYTES) break;
    // A statement that has been stepped must be reset before it is bound again. The first failing
    // call skips the rest, and its code reaches the check below.
    rc = sqlite3_reset(insert->get());
    if (rc == SQLITE_OK) rc = bind_text(insert->get(), 1, frame.from_id);
    if (rc == SQLITE_OK) rc = bind_text(insert->get(), 2, frame.body);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert->get(), 3, now);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert->get(), 4, size);
    if (rc == SQLITE_OK) rc = sqlite3_step(insert->get());
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
    ++count;
    bytes += size;
    ++kept;
  }
  insert->reset();
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  return kept;
}

}  // namespace

// Opens the database at once, so a failure shows here and not at the first keep.
std::expected<UnverifiedStore, DbError> hold_unverified(const fs::path& perch_dir) {
  UnverifiedStore store(perch_dir);
  if (auto db = connection(store); !db) return std::unexpected(std::move(db.error()));
  return store;
}

std::expected<std::size_t, DbError> keep_unverified(UnverifiedStore& store,
                                                    std::span<const SpoolEntry> frames) {
  // Must come before connection(), which opens a database only when none is held.
  close_if_moved(store.impl().db);
  auto db = connection(store);
  if (!db) return std::unexpected(std::move(db.error()));
  auto kept = keep_on(*db, frames);
  // The connection may be the cause: the next call opens a fresh one.
  if (!kept) store.impl().db.reset();
  return kept;
}

// A limit of 0 gives no frames, and a negative one means no limit to SQLite.
std::expected<std::vector<UnverifiedFrame>, DbError> read_unverified(UnverifiedStore& store,
                                                                     std::int64_t limit) {
  auto opened = connection(store);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3* db = *opened;
  auto stmt = prepare(db, "SELECT id, from_id, body, received_at FROM frames ORDER BY id LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = sqlite3_bind_int64(stmt->get(), 1, limit);
  std::vector<UnverifiedFrame> frames;
  // Ends with SQLITE_DONE after the last row; a failed bind or step leaves its own code, and the
  // rows gathered so far are dropped.
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    frames.push_back(
        {sqlite3_column_int64(stmt->get(), 0), std::string(column_view(stmt->get(), 1)),
         std::string(column_view(stmt->get(), 2)), sqlite3_column_int64(stmt->get(), 3)});
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return frames;
}

// Passing the last id that was read spares frames kept since: after reading 4, 5 and 6, deleting
// through 6 leaves a new 7. Returns the number of rows removed.
std::expected<std::int64_t, DbError> delete_unverified_through(UnverifiedStore& store,
                                                               std::int64_t last_id) {
  auto opened = connection(store);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3* db = *opened;
  auto stmt = prepare(db, "DELETE FROM frames WHERE id <= ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = sqlite3_bind_int64(stmt->get(), 1, last_id);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return sqlite3_changes64(db);
}

std::expected<std::int64_t, DbError> count_unverified(const fs::path& perch_dir) {
  const fs::path file = file_of(perch_dir);
  // Checked first so that asking about a perch without the file is a plain zero and not a failed
  // open.
  if (!path_exists(file)) return 0;
  std::int64_t count = 0;
  auto read = read_database(file, [&](sqlite3* db) -> std::expected<void, DbError> {
    // Set again here so that the result would not carry over if the callback ran more than once.
    count = 0;
    // Yields one row per column and none for a missing table, whereas preparing a SELECT on a
    // missing table would fail.
    auto stmt = prepare(db, "SELECT count(*) FROM pragma_table_info('frames')");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    int rc = sqlite3_step(stmt->get());
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
    if (sqlite3_column_int64(stmt->get(), 0) == 0) return {};  // no table yet
    auto counted = prepare(db, "SELECT count(*) FROM frames");
    if (!counted) return std::unexpected(std::move(counted.error()));
    rc = sqlite3_step(counted->get());
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
    count = sqlite3_column_int64(counted->get(), 0);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return count;
}

}  // namespace qel
