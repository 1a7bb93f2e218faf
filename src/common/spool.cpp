#include "qel/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/db.h"
#include "platform/env.h"
#include "platform/files.h"
#include "qel/clock.h"

namespace qel {
namespace fs = std::filesystem;

// AUTOINCREMENT keeps SQLite from giving a purged row's id to a new message, so an id a reader
// remembered as its after_id still separates old rows from new ones. IF NOT EXISTS leaves an older
// table as it is, which is why MIGRATIONS runs afterwards.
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

// `delivered` is not listed and takes its default of 0. The parameter numbers must match the bind
// calls in insert_message.
constexpr const char* INSERT_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";

}  // namespace

std::expected<Db, DbError> open_spool(const fs::path& perch_dir) {
  if (!path_exists(perch_dir)) {
    if (auto made = create_dir_all(perch_dir); !made) {
      std::string shown = path_to_utf8(perch_dir).value_or("(a path that is not UTF-8)");
      return std::unexpected(DbError{0, 0, "cannot create perch directory " + shown, made.error()});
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
  if (!appended) return std::unexpected(std::move(appended.error().error));
  return {};
}

namespace {

// Runs the INSERT of one message with `insert`, a statement of INSERT_SQL
// on `db` that may have run before. On success returns the row's id.
std::expected<std::int64_t, DbError> insert_message(sqlite3* db, sqlite3_stmt* insert,
                                                    std::string_view from_id, std::string_view body,
                                                    std::int64_t ttl_seconds) {
  std::int64_t created_at = unix_seconds_now();
  int rc = sqlite3_reset(insert);
  if (rc == SQLITE_OK) rc = bind_text(insert, 1, from_id);
  if (rc == SQLITE_OK) rc = bind_text(insert, 2, body);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert, 3, created_at);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert, 4, ttl_seconds);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert);
  // SQLITE_ROW lands here too: an INSERT that yields rows is not ours.
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return sqlite3_last_insert_rowid(db);
}

std::expected<void, DbError> mark_row_delivered(sqlite3* db, std::int64_t id) {
  std::expected<Stmt, DbError> stmt =
      prepare(db, "UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = sqlite3_bind_int64(stmt->get(), 1, id);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return {};
}

}  // namespace

std::expected<std::int64_t, AppendError> enqueue_message_with_ttl(const fs::path& perch_dir,
                                                                  std::string_view from_id,
                                                                  std::string_view body,
                                                                  std::int64_t ttl_seconds) {
  Spool spool = spool_handle(perch_dir);
  return append_message(spool, from_id, body, ttl_seconds);
}

namespace {

std::expected<std::int64_t, AppendError> append_message(sqlite3* db, const fs::path& perch_dir,
                                                        std::string_view from_id,
                                                        std::string_view body,
                                                        std::int64_t ttl_seconds) {
  // Its own transaction, so that a failure of the commit, the one step
  // after which the row may be on disk, is told from the others.
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(AppendError{std::move(transaction.error())});
  auto insert = prepare(db, INSERT_SQL);
  if (!insert) return std::unexpected(AppendError{std::move(insert.error())});
  auto id = insert_message(db, insert->get(), from_id, body, ttl_seconds);
  if (!id) return std::unexpected(AppendError{std::move(id.error())});
  insert->reset();
  if (auto committed = transaction->commit(); !committed) {
    const int code = committed.error().code;
    return std::unexpected(
        AppendError{std::move(committed.error()), code == SQLITE_IOERR || code == SQLITE_FULL});
  }
  mark_has_messages(perch_dir);
  return *id;
}

}  // namespace

std::expected<std::vector<std::int64_t>, DbError> enqueue_messages(
    const fs::path& perch_dir, std::span<const SpoolEntry> entries) {
  Spool spool = spool_handle(perch_dir);
  return append_messages(spool, entries);
}

namespace {

// All or nothing: the entries share one transaction and one prepared statement, and the ids come
// back in the order of the entries. An empty span commits nothing, returns no ids and still writes
// the marker. A failed commit is a plain DbError here, whatever its code.
std::expected<std::vector<std::int64_t>, DbError> append_messages(
    sqlite3* db, const fs::path& perch_dir, std::span<const SpoolEntry> entries) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto insert = prepare(db, INSERT_SQL);
  if (!insert) return std::unexpected(std::move(insert.error()));
  std::vector<std::int64_t> ids;
  for (const SpoolEntry& e : entries) {
    auto id = insert_message(db, insert->get(), e.from_id, e.body, e.ttl_seconds);
    if (!id) return std::unexpected(std::move(id.error()));
    if (e.delivered) {
      auto marked = mark_row_delivered(db, *id);
      if (!marked) return std::unexpected(std::move(marked.error()));
    }
    ids.push_back(*id);
  }
  insert->reset();
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  mark_has_messages(perch_dir);
  return ids;
}

}  // namespace

// Best effort, because the rows in the database are what counts and the marker is a hint. The
// file's existence is the whole signal, so writing it again changes nothing.
void mark_has_messages(const fs::path& perch_dir) {
  if (!path_exists(perch_dir)) (void)create_dir_all(perch_dir);
  (void)write_file(perch_dir / ".has-messages", "");
}

// ---------------------------------------------------------------------------
// Reading and taking

namespace {

// The columns an older spool may lack, each as the SQL that reads it: the
// column's name, or 0 when the table has no such column.
struct Shape {
  // Stays false when the query in read_shape yields no rows, which is how SQLite answers for a
  // table that does not exist.
  bool table = false;
  // With the literal 0 the conditions built from these still work: a missing ttl gives "0 > 0", so
  // nothing expires, and a missing flag gives "0 = 0", so no row counts as delivered or deferred.
  std::string ttl = "0";
  std::string delivered = "0";
  std::string deferred = "0";
};

// The view points into SQLite's memory and ends with the next step or reset of the statement. The
// text is fetched before its length, because fetching may convert the value and the length must be
// that of the result. NULL becomes an empty view.
std::string_view column_view(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

std::expected<Shape, DbError> read_shape(sqlite3* db) {
  auto stmt = prepare(db, "SELECT name FROM pragma_table_info('messages')");
  if (!stmt) return std::unexpected(stmt.error());
  Shape shape;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    shape.table = true;
    const std::string_view name = column_view(stmt->get(), 0);
    // The assignment copies the name, which the next step would invalidate. Only these three known
    // names can enter a Shape, and so the SQL text built from it.
    if (name == "ttl_seconds") shape.ttl = name;
    if (name == "delivered") shape.delivered = name;
    if (name == "deferred") shape.deferred = name;
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return shape;
}

// read_message reads these columns by position, so the two must change together. A missing column
// still fills its place: without `deferred` the list ends in "delivered, 0".
std::string select_sql(const Shape& shape) {
  return "SELECT id, from_id, body, created_at, " + shape.ttl + ", " + shape.delivered + ", " +
         shape.deferred + " FROM messages";
}

// True for a pending row; ?2 is the time expiry is judged at.
std::string pending_sql(const Shape& shape) {
  // Expiry is inclusive: a row created at 1000 with ttl 60 is pending at 1059 and expired at 1060.
  // A ttl of 0 or less never expires. If the sum exceeds 64 bits SQLite continues in floating
  // point, so a huge ttl still ends in the far future.
  return shape.delivered + " = 0 AND " + shape.deferred + " = 0 AND NOT (" + shape.ttl +
         " > 0 AND created_at + " + shape.ttl + " <= ?2)";
}

// The table as this version makes it.
const Shape TODAYS_SHAPE{true, "ttl_seconds", "delivered", "deferred"};

// Statements kept prepared on a held connection from one call to the
// next, by their text: a reader that comes back again and again (a server
// taking through a burst) would compile the same SQL on every take. A
// statement that SQLite finds out of date after a change of the schema
// it prepares again by itself.
struct KeptStatements {
  std::vector<std::pair<std::string, Stmt>> statements;
};

// A statement for one call: a kept one, reset with its bindings cleared
// when the call is done with it, so that it holds no read open and no
// text of the caller's; or, while the kept one is in use further up the
// stack, one of its own.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* kept) : kept_(kept) {}
  explicit Statement(Stmt own) : own_(std::move(own)) {}
  Statement(Statement&& other) noexcept
      : own_(std::move(other.own_)), kept_(std::exchange(other.kept_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (!kept_) return;
    sqlite3_reset(kept_);
    sqlite3_clear_bindings(kept_);
  }
  sqlite3_stmt* get() const { return kept_ ? kept_ : own_.get(); }

 private:
  Stmt own_;
  sqlite3_stmt* kept_ = nullptr;
};

std::expected<Statement, DbError> kept_statement(sqlite3* db, KeptStatements& kept,
                                                 const std::string& sql) {
  for (auto& [text, stmt] : kept.statements) {
    if (text != sql) continue;
    if (sqlite3_stmt_busy(stmt.get())) break;
    return Statement(stmt.get());
  }
  sqlite3_stmt* made = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &made, nullptr);
  Stmt stmt(made);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  if (!stmt)
    return std::unexpected(DbError{SQLITE_MISUSE, SQLITE_MISUSE, "no statement: " + sql, {}});
  for (const auto& [text, other] : kept.statements)
    if (text == sql) return Statement(std::move(stmt));  // the kept one is in use
  kept.statements.emplace_back(sql, std::move(stmt));
  return Statement(kept.statements.back().second.get());
}

// The statement `sql_for` makes for the table as it is, kept on the held
// connection, or nullopt when there is no table. Reading the table's shape
// costs a statement of its own, which a reader that comes back again and
// again would pay on every read: the statement for today's columns is
// tried first (and is the one kept), and only a table that lacks one
// (SQLite then refuses the statement) has its shape read.
template <typename SqlFor>
std::expected<std::optional<Statement>, DbError> prepare_for_table(sqlite3* db,
                                                                   KeptStatements& kept,
                                                                   SqlFor&& sql_for) {
  auto stmt = kept_statement(db, kept, sql_for(TODAYS_SHAPE));
  if (stmt) return std::optional<Statement>(std::move(*stmt));
  if (stmt.error().code != SQLITE_ERROR) return std::unexpected(std::move(stmt.error()));
  auto shape = read_shape(db);
  if (!shape) return std::unexpected(shape.error());
  if (!shape->table) return std::nullopt;
  auto for_shape = kept_statement(db, kept, sql_for(*shape));
  if (!for_shape) return std::unexpected(std::move(for_shape.error()));
  return std::optional<Statement>(std::move(*for_shape));
}

SpooledMessage read_message(sqlite3_stmt* stmt) {
  return SpooledMessage{sqlite3_column_int64(stmt, 0),     std::string(column_view(stmt, 1)),
                        std::string(column_view(stmt, 2)), sqlite3_column_int64(stmt, 3),
                        sqlite3_column_int64(stmt, 4),     sqlite3_column_int64(stmt, 5),
                        sqlite3_column_int64(stmt, 6)};
}

// The values of ?1, ?2 and ?3, where a statement has them.
using Params = std::array<std::int64_t, 3>;

// SQLite reports the highest parameter number, not how many are used. A statement with ?1 and ?3
// but no ?2 therefore counts 3, and each value still lands on its own number.
std::expected<void, DbError> bind_ints(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  const int count = std::min<int>(sqlite3_bind_parameter_count(stmt), params.size());
  for (int i = 0; i < count; ++i) {
    const int rc = sqlite3_bind_int64(stmt, i + 1, params[static_cast<std::size_t>(i)]);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  }
  return {};
}

std::expected<std::vector<SpooledMessage>, DbError> query_messages(sqlite3* db,
                                                                   std::string_view sql,
                                                                   const Params& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_ints(db, stmt->get(), params); !bound)
    return std::unexpected(bound.error());
  std::vector<SpooledMessage> rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) rows.push_back(read_message(stmt->get()));
  // An error in the middle discards the rows read so far; the caller gets the complete result or
  // none.
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return rows;
}

// The integer of a statement's first row or, for a statement that yields
// none (UPDATE, DELETE), the number of rows it changed.
std::expected<std::int64_t, DbError> query_int(sqlite3* db, std::string_view sql,
                                               const Params& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_ints(db, stmt->get(), params); !bound)
    return std::unexpected(bound.error());
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt->get(), 0);
  // The change count is that of the connection's latest write. A SELECT without rows would report
  // a stale number here, so the SELECTs passed in must be ones that always yield a row, such as an
  // aggregate or EXISTS.
  if (rc == SQLITE_DONE) return sqlite3_changes64(db);
  return std::unexpected(sqlite_error(db, rc));
}

fs::path spool_file(const fs::path& perch_dir) { return perch_dir / "spool.db"; }

// A read-only connection to an existing spool and the shape of its table,
// or nullopt when there is no file or no table.
struct Reader {
  Db db;
  // Read once when the connection is opened; the SQL for this spool is built from it.
  Shape shape;
};

std::expected<std::optional<Reader>, DbError> open_reader(const fs::path& perch_dir) {
  const fs::path file = spool_file(perch_dir);
  if (!path_exists(file)) return std::nullopt;
  auto db = open_database_read_only(file);
  if (!db) return std::unexpected(std::move(db.error()));
  auto shape = read_shape(db->get());
  if (!shape) return std::unexpected(shape.error());
  // A file without the table can be met while another process is between opening the database and
  // creating the table in open_spool.
  if (!shape->table) return std::nullopt;
  return Reader{std::move(*db), std::move(*shape)};
}

// `read` run on a connection to the existing spool that writes none of its
// files where it can (read_database), with the shape of its table; `none`
// without a call when there is no file or no table.
template <typename T, typename Read>
std::expected<T, DbError> read_existing(const fs::path& perch_dir, T none, Read&& read) {
  const fs::path file = spool_file(perch_dir);
  if (!path_exists(file)) return none;
  T result = none;
  auto done = read_database(file, [&](sqlite3* db) -> std::expected<void, DbError> {
    result = none;
    auto shape = read_shape(db);
    if (!shape) return std::unexpected(shape.error());
    if (!shape->table) return {};
    std::expected<T, DbError> value = read(db, *shape);
    if (!value) return std::unexpected(std::move(value.error()));
    result = std::move(*value);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return result;
}

// The query of the rows `options` selects, oldest first, and its parameters.
std::string rows_sql(const Shape& shape, const ReadOptions& options) {
  std::string sql = select_sql(shape) + " WHERE id > ?3";
  if (options.selection == SpoolSelection::Pending) sql += " AND " + pending_sql(shape);
  return sql + " ORDER BY id LIMIT ?1";
}

Params rows_params(const ReadOptions& options) {
  return {options.limit, options.now ? *options.now : unix_seconds_now(), options.after_id};
}

// The rows `options` selects, oldest first.
std::expected<std::vector<SpooledMessage>, DbError> read_rows(sqlite3* db, const Shape& shape,
                                                              const ReadOptions& options) {
  return query_messages(db, rows_sql(shape, options), rows_params(options));
}

// A writing connection to an existing spool (its table made and migrated
// by open_spool), or nullopt when there is no file.
std::expected<std::optional<Reader>, DbError> open_writer(const fs::path& perch_dir) {
  // Checked first because open_spool would create the directory and an empty spool just to find
  // nothing in it.
  if (!path_exists(spool_file(perch_dir))) return std::nullopt;
  auto db = open_spool(perch_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  auto shape = read_shape(db->get());
  if (!shape) return std::unexpected(shape.error());
  return Reader{std::move(*db), std::move(*shape)};
}

struct Taken {
  std::vector<SpooledMessage> rows;
  // True when pending rows remain beyond the limit; take_pending then restores the marker.
  bool more_pending = false;
};

std::expected<Taken, DbError> take_in_transaction(Reader& spool, std::int64_t limit) {
  sqlite3* db = spool.db.get();
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(transaction.error());
  const std::int64_t now = unix_seconds_now();
  const std::string pending = pending_sql(spool.shape);
  Taken taken;
  auto rows = query_messages(
      db, select_sql(spool.shape) + " WHERE " + pending + " ORDER BY id LIMIT ?1", {limit, now});
  if (!rows) return std::unexpected(rows.error());
  taken.rows = std::move(*rows);
  // The taken rows are exactly the pending ones up to the last of them.
  const std::int64_t last =
      taken.rows.empty() ? std::numeric_limits<std::int64_t>::min() : taken.rows.back().id;
  if (!taken.rows.empty()) {
    auto marked = query_int(db, "UPDATE messages SET delivered = 1 WHERE id <= ?1 AND " + pending,
                            {last, now});
    if (!marked) return std::unexpected(marked.error());
  }
  auto more = query_int(
      db, "SELECT EXISTS (SELECT 1 FROM messages WHERE id > ?1 AND " + pending + ")", {last, now});
  if (!more) return std::unexpected(more.error());
  taken.more_pending = *more != 0;
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return taken;
}

// Sets one flag column of row `id` to `value`.
std::expected<bool, DbError> set_flag(const fs::path& perch_dir, std::int64_t id,
                                      std::string_view column, std::int64_t value) {
  auto spool = open_writer(perch_dir);
  if (!spool) return std::unexpected(spool.error());
  if (!*spool) return false;
  auto changed =
      query_int((*spool)->db.get(),
                "UPDATE messages SET " + std::string(column) + " = ?2 WHERE id = ?1", {id, value});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

}  // namespace

namespace {

std::expected<void, DbError> read_spool_each(sqlite3* db, KeptStatements& kept,
                                             const ReadOptions& options,
                                             const std::function<bool(SpooledMessage&)>& row) {
  auto stmt =
      prepare_for_table(db, kept, [&](const Shape& shape) { return rows_sql(shape, options); });
  if (!stmt) return std::unexpected(stmt.error());
  if (!*stmt) return {};
  sqlite3_stmt* q = (*stmt)->get();
  if (auto bound = bind_ints(db, q, rows_params(options)); !bound)
    return std::unexpected(bound.error());
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    SpooledMessage message = read_message(q);
    if (!row(message)) return {};
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return {};
}

std::expected<std::vector<SpooledMessage>, DbError> read_spool(sqlite3* db, KeptStatements& kept,
                                                               const ReadOptions& options) {
  std::vector<SpooledMessage> rows;
  auto read = read_spool_each(db, kept, options, [&](SpooledMessage& row) {
    rows.push_back(std::move(row));
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

}  // namespace

std::expected<std::vector<SpooledMessage>, DbError> read_spool(const fs::path& perch_dir,
                                                               const ReadOptions& options) {
  return read_existing(
      perch_dir, std::vector<SpooledMessage>{},
      [&](sqlite3* db, const Shape& shape) { return read_rows(db, shape, options); });
}

namespace {

// The highest id among the rows present, which can drop after a purge. max() over an empty table
// is NULL, and coalesce turns that into 0, an after_id below every assigned id.
std::expected<std::int64_t, DbError> last_spool_id(sqlite3* db) {
  return query_int(db, "SELECT coalesce(max(id), 0) FROM messages", {});
}

}  // namespace

std::expected<std::int64_t, DbError> last_spool_id(const fs::path& perch_dir) {
  return read_existing(perch_dir, std::int64_t{0},
                       [](sqlite3* db, const Shape&) { return last_spool_id(db); });
}

namespace {

// Counts the pending rows after ?3, at most ?1 of them (all for a negative
// ?1): a bounded count stops at its bound instead of reading the rest.
std::string count_sql(const Shape& shape) {
  return "SELECT count(*) FROM (SELECT 1 FROM messages WHERE id > ?3 AND " + pending_sql(shape) +
         " LIMIT ?1)";
}

std::expected<std::int64_t, DbError> count_pending_after(sqlite3* db, KeptStatements& kept,
                                                         std::int64_t after_id, std::int64_t most) {
  auto stmt = prepare_for_table(db, kept, count_sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (!*stmt) return 0;
  sqlite3_stmt* q = (*stmt)->get();
  if (auto bound = bind_ints(db, q, {most, unix_seconds_now(), after_id}); !bound)
    return std::unexpected(bound.error());
  const int rc = sqlite3_step(q);
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  return sqlite3_column_int64(q, 0);
}

}  // namespace

std::expected<std::int64_t, DbError> count_pending(const fs::path& perch_dir,
                                                   std::optional<std::int64_t> now,
                                                   std::int64_t most) {
  const std::int64_t at = now ? *now : unix_seconds_now();
  return read_existing(perch_dir, std::int64_t{0}, [&](sqlite3* db, const Shape& shape) {
    return query_int(db, count_sql(shape), {most, at, 0});
  });
}

std::expected<PendingSummary, DbError> pending_summary(const fs::path& perch_dir,
                                                       std::int64_t now) {
  const fs::path file = spool_file(perch_dir);
  if (!path_exists(file)) return PendingSummary{};
  // min() makes SQLite take the bare created_at from the row of the lowest id.
  auto summary_sql = [](const Shape& shape) {
    return "SELECT count(*), created_at, min(id) FROM messages WHERE " + pending_sql(shape);
  };
  PendingSummary summary;
  auto read = read_database(file, [&](sqlite3* db) -> std::expected<void, DbError> {
    summary = {};
    // Reading the table's shape first would cost a read of its own: only
    // a table that lacks a column of today's has it read.
    auto stmt = prepare(db, summary_sql({true, "ttl_seconds", "delivered", "deferred"}));
    if (!stmt && stmt.error().code == SQLITE_ERROR) {
      auto shape = read_shape(db);
      if (!shape) return std::unexpected(shape.error());
      if (!shape->table) return {};
      stmt = prepare(db, summary_sql(*shape));
    }
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_ints(db, stmt->get(), {0, now}); !bound)
      return std::unexpected(bound.error());
    const int rc = sqlite3_step(stmt->get());
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
    summary.count = sqlite3_column_int64(stmt->get(), 0);
    if (sqlite3_column_type(stmt->get(), 1) != SQLITE_NULL)
      summary.oldest_created_at = sqlite3_column_int64(stmt->get(), 1);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return summary;
}

// The rows are committed as delivered before the caller sees them. A caller that must handle
// messages first and mark them afterwards pairs read_spool with mark_delivered.
std::expected<std::vector<SpooledMessage>, DbError> take_pending(const fs::path& perch_dir,
                                                                 std::int64_t limit) {
  std::error_code ignored;
  // Removed before the take, not after it: a message committed meanwhile writes the marker again,
  // and a later removal would erase that. At worst a marker is left with nothing pending, which
  // costs one empty take. A marker that is already absent is no error.
  fs::remove(perch_dir / ".has-messages", ignored);
  auto spool = open_writer(perch_dir);
  if (!spool) {
    mark_has_messages(perch_dir);  // whatever was pending still is
    return std::unexpected(spool.error());
  }
  if (!*spool) return {};
  auto taken = take_in_transaction(**spool, limit);
  // A failed take marked nothing: what was pending still is.
  if (!taken || taken->more_pending) mark_has_messages(perch_dir);
  if (!taken) return std::unexpected(taken.error());
  return std::move(taken->rows);
}

namespace {

std::expected<std::int64_t, DbError> mark_delivered(sqlite3* db,
                                                    std::span<const std::int64_t> ids) {
  if (ids.empty()) return 0;
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(transaction.error());
  auto mark = prepare(db, "UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!mark) return std::unexpected(mark.error());
  std::int64_t marked = 0;
  for (std::int64_t id : ids) {
    int rc = sqlite3_reset(mark->get());
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(mark->get(), 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(mark->get());
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
    marked += sqlite3_changes64(db);
  }
  mark->reset();
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return marked;
}

}  // namespace

std::expected<std::int64_t, DbError> mark_delivered(const fs::path& perch_dir,
                                                    std::span<const std::int64_t> ids) {
  auto spool = open_writer(perch_dir);
  if (!spool) return std::unexpected(spool.error());
  if (!*spool) return 0;
  return mark_delivered((*spool)->db.get(), ids);
}

// Hides the row from takes and pending counts until undefer_message. Its ttl keeps running
// meanwhile.
std::expected<bool, DbError> defer_message(const fs::path& perch_dir, std::int64_t id) {
  return set_flag(perch_dir, id, "deferred", 1);
}

std::expected<bool, DbError> undefer_message(const fs::path& perch_dir, std::int64_t id) {
  auto found = set_flag(perch_dir, id, "deferred", 0);
  // A take ignores deferred rows and may have left no marker, so it is written again. That also
  // happens when the row is already delivered or expired, where it does no more than prompt an
  // empty take.
  if (found && *found) mark_has_messages(perch_dir);
  return found;
}

std::expected<std::int64_t, DbError> purge_spool(const fs::path& perch_dir,
                                                 std::int64_t older_than_seconds) {
  auto spool = open_writer(perch_dir);
  if (!spool) return std::unexpected(spool.error());
  if (!*spool) return 0;
  const Shape& shape = (*spool)->shape;
  const std::int64_t now = unix_seconds_now();
  // The cut-off is bound as its own parameter, so no overflow happens in SQL.
  const std::int64_t cutoff = older_than_seconds > now ? std::numeric_limits<std::int64_t>::min()
                                                       : now - older_than_seconds;
  return query_int((*spool)->db.get(),
                   "DELETE FROM messages WHERE created_at < ?1 AND (" + shape.delivered +
                       " != 0 OR (" + shape.ttl + " > 0 AND created_at + " + shape.ttl + " <= ?2))",
                   {cutoff, now});
}

std::expected<void, DbError> list_spool(
    const fs::path& perch_dir, std::int64_t limit,
    const std::function<bool(std::span<const StoredValue>)>& on_row) {
  auto spool = open_reader(perch_dir);
  if (!spool) return std::unexpected(spool.error());
  if (!*spool) return {};
  sqlite3* db = (*spool)->db.get();
  // The newest rows by a rowid range: no temporary sort of the whole table.
  auto stmt = prepare(db,
                      "SELECT * FROM messages WHERE id >= (SELECT min(id) FROM "
                      "(SELECT id FROM messages ORDER BY id DESC LIMIT ?1)) ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_ints(db, stmt->get(), {limit}); !bound)
    return std::unexpected(bound.error());
  // Copies: SQLite may free its names when the first step re-prepares.
  std::vector<std::string> names;
  for (int i = 0, n = sqlite3_column_count(stmt->get()); i < n; ++i) {
    const char* name = sqlite3_column_name(stmt->get(), i);
    names.emplace_back(name ? name : "");
  }
  std::vector<StoredValue> row(names.size());
  for (std::size_t i = 0; i < row.size(); ++i) row[i].column = names[i];
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int column = static_cast<int>(i);
      StoredValue& value = row[i];
      value.integer = 0;
      value.real = 0;
      value.text = {};
      switch (sqlite3_column_type(stmt->get(), column)) {
        case SQLITE_INTEGER:
          value.type = StoredValue::Type::Integer;
          value.integer = sqlite3_column_int64(stmt->get(), column);
          break;
        case SQLITE_FLOAT:
          value.type = StoredValue::Type::Real;
          value.real = sqlite3_column_double(stmt->get(), column);
          value.text = column_view(stmt->get(), column);
          break;
        case SQLITE_NULL: value.type = StoredValue::Type::Null; break;
        default:
          value.type = StoredValue::Type::Text;
          value.text = column_view(stmt->get(), column);
      }
    }
    if (!on_row(row)) return {};
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return {};
}

// ---------------------------------------------------------------------------
// Held spools

struct Spool::Impl {
  fs::path perch;
  SpoolUse use = SpoolUse::Calls;
  Db db;  // none until the first call, and after a release
  // Of `db`, and gone with it: declared after it, they go first.
  KeptStatements kept{};
  void close() {
    kept.statements.clear();
    db.reset();
  }
};

Spool::Spool() noexcept = default;
Spool::Spool(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

namespace {

std::expected<Db, DbError> open_for(const fs::path& perch_dir, SpoolUse use) {
  if (use == SpoolUse::ReadOnly) return open_database_read_only(spool_file(perch_dir));
  std::expected<Db, DbError> db = open_spool(perch_dir);
  if (!db) return db;
  switch (use) {
    case SpoolUse::Appends:
      // The measure behind it: 1,000 piped sends took 0.46 to 0.59 ms each,
      // against 0.59 to 0.71 with the WAL cut at each fold.
      if (auto set_up = set_up_for_appends(db->get()); !set_up)
        return std::unexpected(std::move(set_up.error()));
      break;
    case SpoolUse::Stores: set_up_for_bursts(db->get()); break;
    case SpoolUse::Marks:
      set_up_for_bursts(db->get());
      // A mark lost with the machine shows its message again after the
      // crash, which delivery at least once allows; so a mark's commit does
      // not wait for the disk, and the next commit that syncs the WAL makes
      // it durable.
      (void)exec_once(db->get(), "PRAGMA synchronous=NORMAL");
      break;
    case SpoolUse::Calls:
    case SpoolUse::ReadOnly: break;
  }
  return db;
}

// The handle's connection, opened when it holds none.
std::expected<sqlite3*, DbError> connection(Spool& spool) {
  Spool::Impl& held = spool.impl();
  if (!held.db) {
    std::expected<Db, DbError> db = open_for(held.perch, held.use);
    if (!db) return std::unexpected(std::move(db.error()));
    held.db = std::move(*db);
  }
  return held.db.get();
}

}  // namespace

Spool spool_handle(const fs::path& perch_dir, SpoolUse use) {
  return Spool(std::make_unique<Spool::Impl>(Spool::Impl{perch_dir, use, {}, {}}));
}

std::expected<Spool, DbError> hold_spool(const fs::path& perch_dir, SpoolUse use) {
  Spool spool = spool_handle(perch_dir, use);
  if (auto db = connection(spool); !db) return std::unexpected(std::move(db.error()));
  return spool;
}

std::expected<bool, DbError> refresh_spool(Spool& spool) {
  Spool::Impl& held = spool.impl();
  // One that moved is closed before the file at the path is opened, its WAL
  // folded into the file it has open: rows committed there belong to that file.
  if (held.db && !close_if_moved(held.db)) return false;
  held.kept.statements.clear();  // of the connection closed, which they kept open until now
  if (auto db = connection(spool); !db) return std::unexpected(std::move(db.error()));
  return true;
}

void release_spool(Spool& spool) { spool.impl().close(); }

void fold_spool(Spool& spool) {
  if (spool.impl().db) fold_wal(spool.impl().db.get());
}

std::expected<std::int64_t, AppendError> append_message(Spool& spool, std::string_view from_id,
                                                        std::string_view body,
                                                        std::int64_t ttl_seconds) {
  auto db = connection(spool);
  if (!db) return std::unexpected(AppendError{std::move(db.error())});
  return append_message(*db, spool.impl().perch, from_id, body, ttl_seconds);
}

std::expected<std::vector<std::int64_t>, DbError> append_messages(
    Spool& spool, std::span<const SpoolEntry> entries) {
  auto db = connection(spool);
  if (!db) return std::unexpected(std::move(db.error()));
  return append_messages(*db, spool.impl().perch, entries);
}

std::expected<std::vector<SpooledMessage>, DbError> read_spool(Spool& spool,
                                                               const ReadOptions& options) {
  auto db = connection(spool);
  if (!db) return std::unexpected(std::move(db.error()));
  return read_spool(*db, spool.impl().kept, options);
}

std::expected<std::int64_t, DbError> last_spool_id(Spool& spool) {
  auto db = connection(spool);
  if (!db) return std::unexpected(std::move(db.error()));
  return last_spool_id(*db);
}

std::expected<std::int64_t, DbError> mark_delivered(Spool& spool,
                                                    std::span<const std::int64_t> ids) {
  auto db = connection(spool);
  if (!db) return std::unexpected(std::move(db.error()));
  return mark_delivered(*db, ids);
}

std::expected<void, DbError> read_spool_each(Spool& spool, const ReadOptions& options,
                                             const std::function<bool(SpooledMessage&)>& row) {
  auto db = connection(spool);
  if (!db) return std::unexpected(std::move(db.error()));
  return read_spool_each(*db, spool.impl().kept, options, row);
}

std::expected<std::int64_t, DbError> count_pending_after(Spool& spool, std::int64_t after_id,
                                                         std::int64_t most) {
  auto db = connection(spool);
  if (!db) return std::unexpected(std::move(db.error()));
  return count_pending_after(*db, spool.impl().kept, after_id, most);
}

void read_at_once(Spool& spool, const std::function<void()>& reads) {
  auto db = connection(spool);
  // Its failures are the reads' to tell: without it each reads on its own.
  if (db) (void)exec_once(*db, "BEGIN");
  reads();
  if (db) (void)exec_once(*db, "COMMIT");
}

std::expected<std::int64_t, DbError> unmark_delivered(Spool& spool,
                                                      std::span<const MarkedRow> rows) {
  auto opened = connection(spool);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3* db = *opened;
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(transaction.error());
  auto undo = prepare(db,
                      "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 1 AND "
                      "from_id = ?2 AND created_at = ?3 AND length(CAST(body AS BLOB)) = ?4");
  if (!undo) return std::unexpected(undo.error());
  std::int64_t undone = 0;
  for (const MarkedRow& row : rows) {
    int rc = sqlite3_reset(undo->get());
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(undo->get(), 1, row.id);
    if (rc == SQLITE_OK) rc = bind_text(undo->get(), 2, row.from_id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(undo->get(), 3, row.created_at);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(undo->get(), 4, row.body_bytes);
    if (rc == SQLITE_OK) rc = sqlite3_step(undo->get());
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
    undone += sqlite3_changes64(db);
  }
  undo->reset();
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  if (undone > 0) mark_has_messages(spool.impl().perch);
  return undone;
}

std::expected<std::optional<BodyPart>, DbError> read_body_part(Spool& spool, std::int64_t id,
                                                               std::int64_t offset,
                                                               std::int64_t length) {
  auto opened = connection(spool);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3* db = *opened;
  auto stmt = prepare(db,
                      "SELECT from_id, created_at, ttl_seconds, length(CAST(body AS BLOB)), "
                      "substr(CAST(body AS BLOB), ?3 + 1, ?4) FROM messages WHERE id = ?1 AND "
                      "delivered = 0 AND deferred = 0 AND NOT (ttl_seconds > 0 AND "
                      "created_at + ttl_seconds <= ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* q = stmt->get();
  int rc = sqlite3_bind_int64(q, 1, id);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(q, 2, unix_seconds_now());
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(q, 3, offset);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(q, 4, length);
  if (rc == SQLITE_OK) rc = sqlite3_step(q);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  auto bytes = [&](int column) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(q, column));
    return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(q, column)));
  };
  return BodyPart{.row = {.id = id,
                          .from_id = bytes(0),
                          .body = bytes(4),
                          .created_at = sqlite3_column_int64(q, 1),
                          .ttl_seconds = sqlite3_column_int64(q, 2)},
                  .size = sqlite3_column_int64(q, 3)};
}

}  // namespace qel
