/* The work of one `qel send` into a spool, written in C against the same
 * SQLite and nothing more, each step once: the walk from / to the owlery
 * (every directory owned by the user or root, written by no other account),
 * the registry lookup that finds no receiver, the check of the perch, the
 * spool opened as qel opens it (made 0600 first, a file: URI, the WAL kept
 * between connections, journal_mode WAL, the busy timeout,
 * journal_size_limit 0, the table made when missing and its two column
 * migrations tried), BEGIN IMMEDIATE, INSERT, COMMIT, the .has-messages
 * marker, and the close that folds the WAL back into the database.
 *   same_work_send FROM TARGET BODY    (the home is $QEL_HOME) */

#define _XOPEN_SOURCE 700
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* const CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

enum { PATH_BYTES = 4096 };

/* a, b and c one after the other in `out`, when they fit. */
static int join(char* out, const char* a, const char* b, const char* c) {
  return snprintf(out, PATH_BYTES, "%s%s%s", a, b, c) < PATH_BYTES;
}

static int fail(const char* what) {
  fprintf(stderr, "same_work_send: %s\n", what);
  return 1;
}

/* A directory that only the user (or root) may change; a sticky one that
 * others may write passes on the way, not as the last. */
static int ours(const struct stat* st, int last) {
  if (st->st_uid != geteuid() && st->st_uid != 0) return 0;
  if ((st->st_mode & S_ISVTX) && !last) return 1;
  return (st->st_mode & (S_IWOTH | S_IWGRP)) == 0;
}

/* Every directory from / to `path`, looked at without following links. */
static int walk(const char* path) {
  char at[PATH_BYTES];
  struct stat st;
  if (lstat("/", &st) != 0 || !ours(&st, 0)) return 0;
  size_t length = strlen(path);
  if (length >= sizeof at) return 0;
  for (size_t i = 1; i <= length; ++i) {
    if (i < length && path[i] != '/') continue;
    memcpy(at, path, i);
    at[i] = '\0';
    if (lstat(at, &st) != 0 || !S_ISDIR(st.st_mode) || !ours(&st, i == length)) return 0;
  }
  return 1;
}

static int run(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = NULL;
  int rc = sqlite3_prepare_v3(db, sql, -1, 0, &stmt, NULL);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

static int bound_wal(void* unused, sqlite3* db, const char* schema, int frames) {
  (void)unused;
  if (frames >= 64) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, NULL, NULL);
  return SQLITE_OK;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: same_work_send FROM TARGET BODY\n");
    return 2;
  }
  const char* from = argv[1];
  const char* target = argv[2];
  const char* body = argv[3];
  const char* home = getenv("QEL_HOME");
  if (!home || home[0] != '/') return fail("QEL_HOME must be an absolute path");
  char owlery[PATH_BYTES], registry[PATH_BYTES], perch[PATH_BYTES], spool[PATH_BYTES],
      uri[PATH_BYTES], marker[PATH_BYTES];
  if (!join(owlery, "", home, "/owlery") || !join(registry, "file://", owlery, "/.registry") ||
      !join(perch, owlery, "/", target) || !join(spool, perch, "/spool.db", "") ||
      !join(uri, "file://", spool, "") || !join(marker, perch, "/.has-messages", ""))
    return fail("a path is too long");
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  if (!walk(owlery)) return fail("the way to the owlery is not the user's");

  const int read_only =
      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI | SQLITE_OPEN_EXRESCODE;
  sqlite3* db = NULL;
  if (sqlite3_open_v2(registry, &db, read_only, NULL) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* lookup = NULL;
    if (sqlite3_prepare_v3(db, "SELECT address FROM agents WHERE id = ?1", -1, 0, &lookup, NULL) ==
        SQLITE_OK) {
      sqlite3_bind_text(lookup, 1, target, -1, SQLITE_STATIC);
      if (sqlite3_step(lookup) == SQLITE_ROW) return fail("the target has a receiver");
    }
    sqlite3_finalize(lookup);
  }
  sqlite3_close_v2(db);

  struct stat st;
  if (stat(perch, &st) == 0) {
    if (!ours(&st, 1)) return fail("the perch is not the user's");
  } else if (mkdir(perch, 0700) != 0) {
    return fail("cannot make the perch");
  }
  int made = open(spool, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0)
    close(made);
  else if (errno != EEXIST)
    return fail("cannot make the spool");

  const int read_write = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                         SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  db = NULL;
  if (sqlite3_open_v2(uri, &db, read_write, NULL) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  sqlite3_busy_timeout(db, 5000);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_wal_hook(db, bound_wal, NULL);
  if (!run(db, "PRAGMA journal_mode='WAL'") || !run(db, "PRAGMA busy_timeout=5000") ||
      !run(db, "PRAGMA journal_size_limit=0") || !run(db, CREATE_TABLE))
    return fail(sqlite3_errmsg(db));
  run(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  run(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");

  if (!run(db, "BEGIN IMMEDIATE")) return fail(sqlite3_errmsg(db));
  sqlite3_stmt* insert = NULL;
  int rc = sqlite3_prepare_v3(db,
                              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                              "deferred) VALUES (?1, ?2, ?3, ?4, 0)",
                              -1, 0, &insert, NULL);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(insert, 1, from, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(insert, 2, body, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert, 4, 0);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert);
  sqlite3_finalize(insert);
  if (rc != SQLITE_DONE || !run(db, "COMMIT")) return fail(sqlite3_errmsg(db));

  int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);

  sqlite3_busy_timeout(db, 0);
  sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, NULL, NULL);
  return sqlite3_close_v2(db) == SQLITE_OK ? 0 : fail("close");
}
