#ifndef QEL_COMMON_DB_H_
#define QEL_COMMON_DB_H_

// The one way this system opens an SQLite database, shared by the spool and
// the registry (DbError lives in qel/error.h). sqlite3.h stays out of here.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qel/error.h"
#include "qel/spool.h"

struct sqlite3_stmt;

namespace qel {

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Opens `path` read-write (created when missing, URI names, no connection
// mutex, extended result codes), sets a 5000 ms busy timeout, then runs
// PRAGMA journal_mode='WAL', PRAGMA busy_timeout=5000 and PRAGMA
// journal_size_limit=0. The path goes to SQLite as a file: URI that names
// exactly it, whatever its bytes. When the last connection to the database
// closes, the WAL is folded back, so the file alone holds every committed
// row; the -wal file stays, empty, and the -shm beside it. A commit that
// finds 64 frames or more in the WAL runs a TRUNCATE checkpoint that waits
// for no one and may thus be skipped, for connections that stay open.
// On success returns the connection. On failure returns the error and
// leaves no connection open. A path without a UTF-8 form or with a NUL
// fails before SQLite is called. When SQLite cannot open the file, the
// message is SQLite's message, ": " and the path.
[[nodiscard]] std::expected<Db, DbError> open_database(const std::filesystem::path& path);

// Opens the existing database at `path` for reading only (no connection
// mutex, extended result codes, no URI names) and sets the same busy timeout;
// it never creates the file and runs no pragma. On success and on failure as
// open_database.
[[nodiscard]] std::expected<Db, DbError> open_database_read_only(
    const std::filesystem::path& path);

// "PRAGMA <name>='<value>'" with single quotes doubled, and the integer form.
std::string pragma_statement(std::string_view name, std::string_view text_value);
std::string pragma_statement(std::string_view name, long long int_value);

// Prepares, steps once and finalizes one statement without parameters.
// SQLITE_ROW and SQLITE_DONE are success; anything else returns the error.
[[nodiscard]] std::expected<void, DbError> exec_once(sqlite3* db, std::string_view sql);

// Prepares `sql` with sqlite3_prepare_v3 and no flags. On success returns
// the statement; on failure the error (also for text holding no statement).
[[nodiscard]] std::expected<Stmt, DbError> prepare(sqlite3* db, std::string_view sql);

// Binds `text` to parameter `index` as UTF-8 text of its byte length,
// without a copy: `text` must stay valid until the statement is finalized,
// reset or bound again. Empty text is bound as '', never as NULL. Returns
// SQLite's result code, for the caller to fold into its step's.
[[nodiscard]] int bind_text(sqlite3_stmt* stmt, int index, std::string_view text);

// The error SQLite reports on `db` for result code `rc`.
DbError sqlite_error(sqlite3* db, int rc);

}  // namespace qel

#endif  // QEL_COMMON_DB_H_
