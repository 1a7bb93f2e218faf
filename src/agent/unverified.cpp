#include "qel/unverified.h"

#include <sqlite3.h>

#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/perch_lock.h"
#include "agent/unverified_store.h"
#include "common/clock.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

constexpr const char* CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS frames (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  from_id TEXT NOT NULL,\n"
    "  body TEXT NOT NULL,\n"
    "  received_at INTEGER NOT NULL,\n"
    "  size INTEGER NOT NULL\n"  // of from_id and body, for the bound
    ")";

fs::path file_of(const fs::path& perch_dir) { return perch_dir / UNVERIFIED_FILE; }

std::string path_text(const fs::path& path) {
  return path_to_utf8(path).value_or("(a path that is not UTF-8)");
}

std::unexpected<ReadError> failure(const fs::path& perch_dir, std::string_view what,
                                   const DbError& error) {
  return std::unexpected(ReadError(ReadFailure{
      std::string(what) + " " + path_text(file_of(perch_dir)) + ": " + to_string(error)}));
}

std::string_view column_view(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

std::expected<std::vector<UnverifiedFrame>, DbError> read_frames(sqlite3* db, std::int64_t limit) {
  auto stmt = prepare(db, "SELECT id, from_id, body, received_at FROM frames ORDER BY id LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = sqlite3_bind_int64(stmt->get(), 1, limit);
  std::vector<UnverifiedFrame> frames;
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    frames.push_back({sqlite3_column_int64(stmt->get(), 0), std::string(column_view(stmt->get(), 1)),
                      std::string(column_view(stmt->get(), 2)),
                      sqlite3_column_int64(stmt->get(), 3)});
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return frames;
}

// Deletes the frames up to `last_id`; with AUTOINCREMENT, later frames
// have greater ids, so exactly those read before are deleted.
std::expected<std::int64_t, DbError> delete_through(sqlite3* db, std::int64_t last_id) {
  auto stmt = prepare(db, "DELETE FROM frames WHERE id <= ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = sqlite3_bind_int64(stmt->get(), 1, last_id);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return sqlite3_changes64(db);
}

}  // namespace

std::expected<Db, DbError> open_unverified(const fs::path& perch_dir) {
  if (!path_exists(perch_dir)) {
    if (auto made = create_dir_all(perch_dir); !made)
      return std::unexpected(
          DbError{0, 0, "cannot create perch directory " + path_text(perch_dir), made.error()});
  }
  auto db = open_database(file_of(perch_dir));
  if (!db) return db;
  if (auto made = exec_once(db->get(), CREATE_TABLE_SQL); !made)
    return std::unexpected(std::move(made.error()));
  return db;
}

std::expected<std::size_t, DbError> keep_unverified(sqlite3* db,
                                                    std::span<const SpoolEntry> frames) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto held = prepare(db, "SELECT count(*), coalesce(sum(size), 0) FROM frames");
  if (!held) return std::unexpected(std::move(held.error()));
  int rc = sqlite3_step(held->get());
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  std::int64_t count = sqlite3_column_int64(held->get(), 0);
  std::int64_t bytes = sqlite3_column_int64(held->get(), 1);
  held->reset();
  auto insert = prepare(
      db, "INSERT INTO frames (from_id, body, received_at, size) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  const std::int64_t now = unix_seconds_now();
  std::size_t kept = 0;
  for (const SpoolEntry& frame : frames) {
    const auto size = static_cast<std::int64_t>(frame.from_id.size() + frame.body.size());
    if (count + 1 > MAX_UNVERIFIED_FRAMES || bytes + size > MAX_UNVERIFIED_BYTES) break;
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

std::expected<std::int64_t, DbError> count_unverified(const fs::path& perch_dir) {
  const fs::path file = file_of(perch_dir);
  if (!path_exists(file)) return 0;
  std::int64_t count = 0;
  auto read = read_database(file, [&](sqlite3* db) -> std::expected<void, DbError> {
    count = 0;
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

std::expected<std::int64_t, ReadError> take_unverified(
    const fs::path& perch_dir, std::int64_t limit,
    const std::function<bool(const UnverifiedFrame& frame)>& show,
    std::chrono::milliseconds lock_wait) {
  if (!path_exists(file_of(perch_dir))) return 0;
  auto lock = lock_perch_file(perch_dir, UNVERIFIED_LOCK_FILE, lock_wait);
  if (!lock) return std::unexpected(lock.error());
  auto db = open_unverified(perch_dir);
  if (!db) return failure(perch_dir, "cannot open", db.error());
  // Read in one statement and shown without a transaction open, so that a
  // slow output never holds up a receiver keeping frames meanwhile.
  auto frames = read_frames(db->get(), limit);
  if (!frames) return failure(perch_dir, "cannot read", frames.error());
  std::vector<SpoolEntry> moved;
  bool output_failed = false;
  for (const UnverifiedFrame& frame : *frames) {
    if (!show(frame)) {
      output_failed = true;
      break;
    }
    moved.push_back({frame.from_id, frame.body, 0, true});
  }
  if (!moved.empty()) {
    // Into the spool first: a crash before the delete shows a frame again,
    // where the other order would lose it.
    if (auto appended = enqueue_messages(perch_dir, moved); !appended)
      return std::unexpected(ReadFailure{"cannot move " + std::to_string(moved.size()) +
                                         " frames into " + path_text(perch_dir / "spool.db") +
                                         ": " + to_string(appended.error())});
    if (auto deleted = delete_through(db->get(), (*frames)[moved.size() - 1].id); !deleted)
      return failure(perch_dir, "moved into the spool, but cannot delete them from", deleted.error());
  }
  if (output_failed) return std::unexpected(OutputFailed{});
  return static_cast<std::int64_t>(moved.size());
}

std::expected<std::int64_t, ReadError> drop_unverified(const fs::path& perch_dir,
                                                      std::chrono::milliseconds lock_wait) {
  if (!path_exists(file_of(perch_dir))) return 0;
  auto lock = lock_perch_file(perch_dir, UNVERIFIED_LOCK_FILE, lock_wait);
  if (!lock) return std::unexpected(lock.error());
  auto db = open_unverified(perch_dir);
  if (!db) return failure(perch_dir, "cannot open", db.error());
  auto deleted = delete_through(db->get(), std::numeric_limits<std::int64_t>::max());
  if (!deleted) return failure(perch_dir, "cannot delete the frames of", deleted.error());
  return *deleted;
}

}  // namespace qel
