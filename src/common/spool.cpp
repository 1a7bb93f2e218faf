#include "qel/spool.h"

#include <sqlite3.h>

#include <cstdint>

#include "common/clock.h"
#include "common/db.h"
#include "platform/env.h"
#include "platform/files.h"

namespace qel {
namespace fs = std::filesystem;

const char* const SPOOL_CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

namespace {

// Spools made before these columns existed gain them here; on a current
// table both fail with "duplicate column name", which is expected.
constexpr const char* MIGRATIONS[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr const char* INSERT_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";

}  // namespace

std::expected<Db, DbError> open_spool(const fs::path& perch_dir) {
  if (!path_exists(perch_dir)) {
    if (auto made = create_dir_all(perch_dir); !made) {
      std::string shown = path_to_utf8(perch_dir).value_or("(a path that is not UTF-8)");
      return std::unexpected(
          DbError{0, 0, "cannot create perch directory " + shown, made.error()});
    }
  }
  std::expected<Db, DbError> db = open_database(perch_dir / "spool.db");
  if (!db) return db;
  if (auto made = exec_once(db->get(), SPOOL_CREATE_TABLE_SQL); !made)
    return std::unexpected(std::move(made.error()));
  for (const char* sql : MIGRATIONS) (void)exec_once(db->get(), sql);
  return db;
}

std::expected<void, DbError> enqueue_message(const fs::path& perch_dir, std::string_view from_id,
                                             std::string_view body) {
  auto appended = enqueue_message_with_ttl(perch_dir, from_id, body, 0);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

namespace {

// Runs the INSERT of one message on `db`. On success returns the row's id.
std::expected<std::int64_t, DbError> insert_message(sqlite3* db, std::string_view from_id,
                                                    std::string_view body,
                                                    std::int64_t ttl_seconds) {
  std::int64_t created_at = unix_seconds_now();
  std::expected<Stmt, DbError> stmt = prepare(db, INSERT_SQL);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = bind_text(stmt->get(), 1, from_id);
  if (rc == SQLITE_OK) rc = bind_text(stmt->get(), 2, body);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt->get(), 3, created_at);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt->get(), 4, ttl_seconds);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  // SQLITE_ROW lands here too: an INSERT that yields rows is not ours.
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return sqlite3_last_insert_rowid(db);
}

std::expected<void, DbError> mark_row_delivered(sqlite3* db, std::int64_t id) {
  std::expected<Stmt, DbError> stmt = prepare(db, "UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = sqlite3_bind_int64(stmt->get(), 1, id);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return {};
}

}  // namespace

std::expected<std::int64_t, DbError> enqueue_message_with_ttl(const fs::path& perch_dir,
                                                              std::string_view from_id,
                                                              std::string_view body,
                                                              std::int64_t ttl_seconds) {
  std::expected<Db, DbError> db = open_spool(perch_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  auto id = insert_message(db->get(), from_id, body, ttl_seconds);
  if (!id) return id;
  mark_has_messages(perch_dir);
  return id;
}

std::expected<std::vector<std::int64_t>, DbError> enqueue_messages(
    const fs::path& perch_dir, std::span<const SpoolEntry> entries) {
  std::expected<Db, DbError> db = open_spool(perch_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return append_messages(db->get(), perch_dir, entries);
}

std::expected<std::vector<std::int64_t>, DbError> append_messages(
    sqlite3* db, const fs::path& perch_dir, std::span<const SpoolEntry> entries) {
  if (auto begun = exec_once(db, "BEGIN IMMEDIATE"); !begun)
    return std::unexpected(std::move(begun.error()));
  auto failed = [db](DbError e) {
    (void)exec_once(db, "ROLLBACK");
    return std::unexpected(std::move(e));
  };
  std::vector<std::int64_t> ids;
  for (const SpoolEntry& e : entries) {
    auto id = insert_message(db, e.from_id, e.body, e.ttl_seconds);
    if (!id) return failed(std::move(id.error()));
    if (e.delivered) {
      auto marked = mark_row_delivered(db, *id);
      if (!marked) return failed(std::move(marked.error()));
    }
    ids.push_back(*id);
  }
  if (auto committed = exec_once(db, "COMMIT"); !committed)
    return failed(std::move(committed.error()));
  mark_has_messages(perch_dir);
  return ids;
}

void mark_has_messages(const fs::path& perch_dir) {
  if (!path_exists(perch_dir)) (void)create_dir_all(perch_dir);
  (void)write_file(perch_dir / ".has-messages", "");
}

}  // namespace qel
