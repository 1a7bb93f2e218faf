#include "common/db.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "qel/error.h"

// Older 3.x headers lack the name; the library has honoured the bit since 3.37.
#ifndef SQLITE_OPEN_EXRESCODE
#define SQLITE_OPEN_EXRESCODE 0x02000000
#endif

namespace qel {
namespace fs = std::filesystem;

namespace {

constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int BUSY_TIMEOUT_MS = 5000;
// SQLite's own busy timeout sleeps 1 ms at first and up to 100 ms later on:
// right for writers that meet now and then, but two connections taking
// turns at the write lock through a burst would spend most of it asleep.
// This one looks again every 100 us for its first 10 ms, then every 1 ms,
// within the same bound.
int wait_in_short_steps(void*, int tries) {
  using namespace std::chrono_literals;
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) since = now;
  const auto waited = now - since;
  if (waited >= std::chrono::milliseconds(BUSY_TIMEOUT_MS)) return 0;
  std::this_thread::sleep_for(waited < 10ms ? std::chrono::microseconds(100) : 1ms);
  return 1;
}

// How a connection waits for locks and bounds its WAL: a WAL of `bound`
// frames is folded back into the database by the commit that reaches it,
// and then cut to nothing unless `keeps_wal`.
struct Setup {
  int bound;
  bool short_waits;
  bool keeps_wal;
};
constexpr Setup USUAL{64, false, false};
constexpr Setup BURSTS{4096, true, false};  // see set_up_for_bursts
constexpr Setup APPENDS{64, false, true};   // see set_up_for_appends
// What a connection that keeps its WAL between folds lets it hold.
constexpr long long KEPT_WAL_BYTES = 1 << 20;

void wait_as(sqlite3* db, const Setup& setup) {
  if (setup.short_waits)
    sqlite3_busy_handler(db, wait_in_short_steps, nullptr);
  else
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
}

// The copying and the sync of the database come first, in a PASSIVE pass
// that other writers do not wait for; only when that pass has copied every
// frame does the TRUNCATE take the write lock, just to cut the file (a
// connection that keeps its WAL skips it, and the next writer starts the
// WAL over from its beginning). It
// must not make a writer wait on a reader, so it runs with no busy timeout
// and a fold that cannot finish is left to a later one. The results are
// dropped: the commits have already happened, and an error here would
// report a stored message as lost.
void fold(sqlite3* db, const char* schema, const Setup& setup) {
  sqlite3_busy_timeout(db, 0);
  int in_wal = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &in_wal, &copied) ==
          SQLITE_OK &&
      copied == in_wal && !setup.keeps_wal)
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  wait_as(db, setup);
}

// Runs after every commit. The last connection to close folds the WAL back
// into the database, so a database file on its own holds every committed
// row once the call that wrote it returns; a connection that stays open
// never gets there, so the WAL is bounded here too.
int bound_wal(void* setup, sqlite3* db, const char* schema, int frames) {
  const Setup& own = *static_cast<const Setup*>(setup);
  if (frames >= own.bound) fold(db, schema, own);
  return SQLITE_OK;
}

void set_setup(sqlite3* db, const Setup& setup) {
  sqlite3_wal_hook(db, bound_wal, const_cast<Setup*>(&setup));
  wait_as(db, setup);
}

}  // namespace

std::string to_string(const DbError& e) {
  if (e.io) return (e.message.empty() ? "" : e.message + ": ") + describe_error(e.io);
  std::string text = e.message + " (SQLite " + std::to_string(e.code);
  if (e.extended_code != e.code) text += ", extended " + std::to_string(e.extended_code);
  return text + ")";
}

// close_v2 rather than close: a statement still alive would make close fail
// and leak the connection with its descriptors.
void DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void StmtFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

DbError sqlite_error(sqlite3* db, int rc) {
  // A failed open may leave no handle (out of memory); the code still speaks.
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DbError{rc & 0xff, rc, std::move(message), {}};
}

namespace {

// `name` as a file: URI that SQLite reads back as exactly that path, so
// that a path which itself begins with "file:" or holds '?', '#' or '%'
// names a file and not a URI's parameters. A relative path stays relative;
// Windows separators become slashes, and an absolute Windows path keeps its
// drive letter after "file:///".
std::string file_uri(std::string_view name) {
  constexpr bool windows = fs::path::preferred_separator == '\\';
  static const char* hex = "0123456789ABCDEF";
  std::string path;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (windows && c == '\\') {
      path += '/';
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
               (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
               c == '/' || (windows && c == ':')) {
      path += c;
    } else {
      path += '%';
      path += hex[byte >> 4];
      path += hex[byte & 15];
    }
  }
  const bool drive = windows && path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  // An empty authority before an absolute path: "//host" would be read as one.
  if (path.starts_with('/')) return "file://" + path;
  if (drive) return "file:///" + path;
  return "file:" + path;
}

// SQLite keeps memory statistics under one lock of the process, taken for
// every allocation of every connection: connections on several threads
// (the spool readers of a status) would spend their time waiting on each
// other, and this library reads none of the statistics. They can only be
// turned off before SQLite is first used in the process; later the call
// fails and changes nothing.
void turn_off_memory_statistics() {
  static const int done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)done;
}

// Within one process SQLite shares one mapping of a WAL index among all the
// connections to a database, and the first to map it decides whether it is
// writable: a writer that joined an index that a read_database read mapped
// read-only would fail with SQLITE_READONLY (98 of 1,000 appends beside a
// reading thread did). So a writable open, which maps the index as it sets
// the connection up, and such a read never overlap: the open holds this
// exclusively, the read shared. A read that finds a writer's mapping in
// place reads through it, which is safe.
std::shared_mutex index_mapping;

#ifdef _WIN32
const char* held_vfs() { return nullptr; }
#else
constexpr std::string_view HELD_PREFIX = "/proc/self/fd/";

sqlite3_vfs* unix_vfs = nullptr;

// SQLite's unix layer makes a database's name a full path by resolving
// every symbolic link in it, /proc/self/fd/N included, and opens the
// database, its -wal and its -shm by that path: what a held directory's
// descriptor was to keep fixed would be looked up by path again, each time.
// This layer is the unix one but for that: a name through a descriptor
// stays as it is.
int held_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  const std::string_view given(name);
  if (!given.starts_with(HELD_PREFIX)) return unix_vfs->xFullPathname(vfs, name, size, out);
  if (given.size() >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  given.copy(out, given.size());
  out[given.size()] = '\0';
  return SQLITE_OK;
}

const char* held_vfs() {
  static const char* name = [] {
    static sqlite3_vfs vfs{};
    unix_vfs = sqlite3_vfs_find(nullptr);
    if (!unix_vfs) return static_cast<const char*>(nullptr);
    vfs = *unix_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "qel-held";
    vfs.xFullPathname = held_full_pathname;
    // Its opens and looks by such a name go relative to the descriptor, the
    // same files without a walk through /proc each (the table of calls is
    // shared by SQLite's unix layers, which other names pass through as ever).
    for (const char* call : {"open", "stat", "lstat", "access", "unlink"})
      if (SystemCall held = held_system_call(call)) vfs.xSetSystemCall(&vfs, call, held);
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}
#endif

// The open shared by every mode: path check, open, busy timeout. `query`
// follows the file: URI of a path opened with SQLITE_OPEN_URI. A path in a
// directory held since its check is opened through the directory's
// descriptor, and refused once the way to it leads elsewhere.
std::expected<Db, DbError> open_with_flags(const fs::path& path, int flags,
                                           std::string_view query = {}) {
  std::optional<std::string> name = path_to_utf8(path);
  if (!name) {
    return std::unexpected(DbError{0, 0, "database path is not valid UTF-8 or contains NUL",
                                   std::make_error_code(std::errc::invalid_argument)});
  }
  if (held_dir_moved(path))
    return std::unexpected(
        DbError{SQLITE_CANTOPEN,
                SQLITE_CANTOPEN,
                "the way to " + *name + " no longer leads to the directory checked before",
                {}});
  const fs::path opened = held_name(path);
  const std::string opened_name = opened == path ? *name : opened.string();
  // SQLite would make the file 0644 less the umask, and gives its journals
  // the mode of the database.
  if (flags & SQLITE_OPEN_CREATE) ensure_private_file(opened);
  turn_off_memory_statistics();
  const std::string uri =
      (flags & SQLITE_OPEN_URI) ? file_uri(opened_name) + std::string(query) : opened_name;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &handle, flags, held_vfs());
  Db db(handle);  // SQLite hands out a handle even when the open fails
  if (rc != SQLITE_OK) {
    DbError error = sqlite_error(handle, rc);
    if ((rc & 0xff) == SQLITE_CANTOPEN) error.message += ": " + *name;
    return std::unexpected(std::move(error));
  }
  rc = sqlite3_busy_timeout(handle, BUSY_TIMEOUT_MS);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(handle, rc));
  return db;
}

// Turning a new database to WAL takes its exclusive lock, and SQLite does
// not wait for that lock while another connection reads the file (waiting
// there could deadlock): processes that create one database together meet
// it at once. The pragma is therefore retried for as long as the busy
// timeout would have waited.
std::expected<void, DbError> set_wal_mode(sqlite3* db) {
  const std::string sql = pragma_statement("journal_mode", "WAL");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  while (true) {
    std::expected<void, DbError> done = exec_once(db, sql);
    if (done || done.error().code != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      return done;
    sqlite3_sleep(1);
  }
}

}  // namespace

std::expected<Db, DbError> open_database(const fs::path& path) {
  std::unique_lock mapping(index_mapping);  // held while the setup maps the index
  std::expected<Db, DbError> db = open_with_flags(path, OPEN_FLAGS);
  if (!db) return db;
  // The WAL and its index stay when the last connection closes, cut to no
  // bytes (journal_size_limit 0) after the fold: the next connection reuses
  // them instead of creating both files again. The folding is what makes
  // the file whole; keeping the two files spares a third of its cost.
  int persist = 1;
  sqlite3_file_control(db->get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_wal_hook(db->get(), bound_wal, const_cast<Setup*>(&USUAL));
  if (auto done = set_wal_mode(db->get()); !done) return std::unexpected(done.error());
  if (auto done = exec_once(db->get(), pragma_statement("busy_timeout", BUSY_TIMEOUT_MS)); !done)
    return std::unexpected(done.error());
  if (auto done = exec_once(db->get(), pragma_statement("journal_size_limit", 0)); !done)
    return std::unexpected(done.error());
  return db;
}

std::expected<Db, DbError> open_database_read_only(const fs::path& path) {
  // A URI too, escaped as the writers' opens are: a path that begins with
  // "file:" must name the file they write, whatever SQLite was built with.
  return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                                   SQLITE_OPEN_URI);
}

std::expected<void, DbError> read_database(
    const fs::path& path, const std::function<std::expected<void, DbError>(sqlite3*)>& read) {
  {
    std::shared_lock lock(index_mapping);
    // readonly_shm opens the -shm without write access; SQLite's unix and
    // Windows layers both honour it, and take the locks any reader takes.
    std::expected<Db, DbError> db = open_with_flags(
        path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_URI,
        "?readonly_shm=1");
    std::expected<void, DbError> done =
        db ? read(db->get()) : std::expected<void, DbError>(std::unexpected(db.error()));
    if (done || (done.error().code != SQLITE_READONLY && done.error().code != SQLITE_CANTOPEN))
      return done;
  }  // closed, with its mapping, before a writer may open
  std::expected<Db, DbError> db = open_database_read_only(path);
  if (!db) return std::unexpected(std::move(db.error()));
  return read(db->get());
}

void set_up_for_bursts(sqlite3* db) { set_setup(db, BURSTS); }

std::expected<void, DbError> set_up_for_appends(sqlite3* db) {
  set_setup(db, APPENDS);
  return exec_once(db, pragma_statement("journal_size_limit", KEPT_WAL_BYTES));
}

void fold_wal(sqlite3* db) { fold(db, "main", BURSTS); }

void close_database(Db& db) {
  if (!db) return;
  sqlite3_busy_timeout(db.get(), 0);
  (void)sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  db.reset();
}

bool close_if_moved(Db& db) {
  if (!db || !database_file_moved(db.get())) return false;
  close_database(db);
  return true;
}

bool database_file_moved(sqlite3* db) {
  int moved = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

std::string pragma_statement(std::string_view name, std::string_view text_value) {
  std::string sql = "PRAGMA ";
  sql += name;
  sql += "='";
  for (char c : text_value) {
    if (c == '\'') sql += '\'';
    sql += c;
  }
  sql += '\'';
  return sql;
}

std::string pragma_statement(std::string_view name, long long int_value) {
  std::string sql = "PRAGMA ";
  sql += name;
  sql += '=';
  sql += std::to_string(int_value);
  return sql;
}

std::expected<void, DbError> exec_once(sqlite3* db, std::string_view sql) {
  std::expected<Stmt, DbError> stmt = prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return {};
}

std::expected<Stmt, DbError> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  if (!stmt) {  // only blanks or comments: nothing to run
    return std::unexpected(
        DbError{SQLITE_MISUSE, SQLITE_MISUSE, "no SQL statement in the text", {}});
  }
  return stmt;
}

int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  // No copy: a body can be as large as the rest of the process.
  return sqlite3_bind_text64(stmt, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_STATIC, SQLITE_UTF8);
}

std::expected<Transaction, DbError> Transaction::begin(sqlite3* db) {
  if (auto begun = exec_once(db, "BEGIN IMMEDIATE"); !begun)
    return std::unexpected(std::move(begun.error()));
  return Transaction(db);
}

Transaction::~Transaction() {
  // A failed statement or commit may have ended the transaction already.
  if (db_ && !sqlite3_get_autocommit(db_)) (void)exec_once(db_, "ROLLBACK");
}

std::expected<void, DbError> Transaction::commit() {
  if (auto committed = exec_once(db_, "COMMIT"); !committed)
    return std::unexpected(std::move(committed.error()));
  db_ = nullptr;
  return {};
}

}  // namespace qel
