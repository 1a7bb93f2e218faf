#ifndef QEL_COMMON_DB_H_
#define QEL_COMMON_DB_H_

// The one way this system opens an SQLite database, shared by the spool and
// the registry (DbError lives in qel/error.h). sqlite3.h stays out of here,
// and the connections out of the public headers: the store handles
// (qel/spool.h, qel/registry.h) keep theirs behind a pimpl. The first open of a
// process turns SQLite's memory statistics off (sqlite3_memory_used and the
// heap limits then read nothing), unless SQLite was used before it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qel/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qel {

// An open SQLite connection, closed when released.
struct DbCloser {
  void operator()(sqlite3* db) const;
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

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
// mutex, extended result codes, the path as open_database gives it) and
// sets the same busy timeout; it never creates the file and runs no pragma.
// SQLite may add the -wal and -shm beside a WAL database, and rebuilds the
// index in the -shm when no other connection has it open. On success and on
// failure as open_database.
[[nodiscard]] std::expected<Db, DbError> open_database_read_only(const std::filesystem::path& path);

// Runs `read` on a connection to the existing database at `path` that
// writes to none of its files, and once more on one from
// open_database_read_only when the first cannot read. The first opens the
// database as open_database_read_only does and its WAL index (the -shm
// file) read-only too: where no other connection has the database open,
// SQLite reads the WAL into memory of the connection's own (nothing, when
// the last close emptied it) instead of rebuilding the index in the -shm,
// and where a writer has it open, reads the writer's index. It cannot read
// where it would have to write the index (a writer left no read mark it
// can take, or is rebuilding the index just then: an SQLITE_READONLY code)
// or where there is no -shm (SQLITE_CANTOPEN); the second connection then
// reads as any reader does. `read` may thus run twice, each time on a new
// read, and keeps nothing from a run that failed. The first run and
// open_database never overlap within a process: a writer there would share
// a read-only index and fail.
// On success returns nothing. On failure the error of the last run.
[[nodiscard]] std::expected<void, DbError> read_database(
    const std::filesystem::path& path,
    const std::function<std::expected<void, DbError>(sqlite3*)>& read);

// For a connection from open_database that stays open and takes turns at
// the write lock with another through bursts (a receiver storing frames, a
// follower marking them): its commits fold the WAL back only once it holds
// 4096 frames instead of 64, the caller folding it with fold_wal whenever it
// falls idle, so that a burst does not copy and sync the database file on
// the way; and it waits for the write lock in steps of 100 us rather than
// SQLite's 1 ms and more, within the same 5000 ms.
void set_up_for_bursts(sqlite3* db);

// For a connection from open_database that stays open to take one append
// after another (a server's held spool): its WAL is folded back at 64
// frames as every connection's is, but not cut to nothing, so that the
// appends after write over blocks the file already has, and a sync that
// need not also store a new file size costs less. The WAL stays within
// 1 MiB; the last close still empties it.
// On success returns nothing. On failure the error of the pragma.
[[nodiscard]] std::expected<void, DbError> set_up_for_appends(sqlite3* db);

// Folds the WAL back into the database now, on a connection set up for
// bursts, as a commit past the bound does: waiting for no one, and left for
// later when a reader is in the way.
void fold_wal(sqlite3* db);

// Whether the file `db` has open is no longer the one at its path: removed,
// or renamed away and perhaps replaced.
bool database_file_moved(sqlite3* db);

// The rule for a connection that stays open: when the file it has open is
// no longer the one at its path, it is closed as close_database closes it,
// so that the caller opens the path anew. Returns whether it was closed.
bool close_if_moved(Db& db);

// Closes a connection that stays open, when its file has moved or it is
// done with. What its WAL holds is folded into the file it has open first,
// waiting for no one: SQLite's own close leaves the WAL alone once the file
// has moved, so rows committed there would be missing from the moved file,
// and a connection opened at the path afterwards would read those frames
// as its own file's.
void close_database(Db& db);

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

// A write transaction (BEGIN IMMEDIATE) that is rolled back when the guard
// goes away without a successful commit(). It must not outlive `db`, and
// the statements it covers are finalized or reset before it ends.
class Transaction {
 public:
  // On success returns the open transaction. On failure the error; none is
  // open.
  [[nodiscard]] static std::expected<Transaction, DbError> begin(sqlite3* db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // On success the changes are stored. On failure returns the error, and
  // what the transaction wrote is rolled back.
  [[nodiscard]] std::expected<void, DbError> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The spool and the registry as bare connections, for their own modules and
// the tests and benchmarks that fill them.

// Creates the perch directory (and parents) when a metadata query on it
// fails, opens <perch_dir>/spool.db with the shared connection setup,
// creates the messages table and adds the delivered and deferred columns to
// an older table (their failures are discarded).
// On success returns the connection, which the caller closes. On failure
// returns the error; a directory that cannot be created is a wrapped I/O
// error and no database is touched.
[[nodiscard]] std::expected<Db, DbError> open_spool(const std::filesystem::path& perch_dir);

// Opens <owlery>/.registry with the shared connection setup and creates the
// agents table. Does not create the owlery: a missing one fails the open.
// On success returns the connection; on failure the error.
[[nodiscard]] std::expected<Db, DbError> open_registry(const std::filesystem::path& owlery);

}  // namespace qel

#endif  // QEL_COMMON_DB_H_
