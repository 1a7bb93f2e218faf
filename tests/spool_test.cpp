#include "qel/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/db.h"
#include "test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::exec_sql;
using test::query_sql;
using test::read_all;
using test::TempDir;
using test::write_all;
using Rows = std::vector<std::vector<std::string>>;

// What SQLite keeps in sqlite_master for our statement: it drops the
// "IF NOT EXISTS" and keeps the rest of the text as written.
constexpr const char* STORED_MESSAGES_SQL =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

Rows column_names(const fs::path& db) {
  return query_sql(db, "SELECT name FROM pragma_table_info('messages') ORDER BY cid");
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A plain connection of the test's own, closed on scope exit.
struct RawDb {
  explicit RawDb(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(reinterpret_cast<const char*>(path.u8string().c_str()), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db); }
  void exec(const char* sql) const {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  sqlite3* db = nullptr;
};

// --- connection setup ------------------------------------------------------

TEST(PragmaStatement, BuildsTextAndIntegerForms) {
  EXPECT_EQ(pragma_statement("journal_mode", "WAL"), "PRAGMA journal_mode='WAL'");
  EXPECT_EQ(pragma_statement("busy_timeout", 5000), "PRAGMA busy_timeout=5000");
  EXPECT_EQ(pragma_statement("x", "it's ''"), "PRAGMA x='it''s '''''");
  EXPECT_EQ(pragma_statement("x", ""), "PRAGMA x=''");
  EXPECT_EQ(pragma_statement("x", -1), "PRAGMA x=-1");
}

TEST(OpenDatabase, SetsWalAndBusyTimeoutAndExtendedCodes) {
  TempDir tmp;
  auto opened = open_database(tmp.path() / "x.db");
  ASSERT_TRUE(test::ok(opened));
  Db db = std::move(*opened);

  auto single = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    std::string value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
  };
  EXPECT_EQ(single("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(single("PRAGMA busy_timeout"), "5000");

  // Extended codes come back from the API calls themselves.
  ASSERT_TRUE(test::ok(exec_once(db.get(), "CREATE TABLE t (v TEXT NOT NULL)")));
  auto failure = exec_once(db.get(), "INSERT INTO t VALUES (NULL)");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(failure.error().extended_code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(failure.error().message, "NOT NULL constraint failed: t.v");
}

TEST(OpenDatabase, CannotOpenNamesThePath) {
  TempDir tmp;
  fs::path path = tmp.path() / "missing" / "x.db";
  auto opened = open_database(path);
  ASSERT_FALSE(opened);
  const DbError& error = opened.error();
  EXPECT_EQ(error.code, SQLITE_CANTOPEN);
  EXPECT_EQ(error.message, "unable to open database file: " + path.string());
  EXPECT_FALSE(error.io);
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(OpenDatabase, PathWithoutUtf8FormFailsBeforeSqlite) {
  const fs::path names[] = {test::name_without_utf8("bad", ".db"),
                            fs::path(std::string("nul\0.db", 7))};
  for (const fs::path& name : names) {
    SCOPED_TRACE(&name - names);
    TempDir tmp;
    auto opened = open_database(tmp.path() / name);
    ASSERT_FALSE(opened);
    const DbError& error = opened.error();
    EXPECT_TRUE(error.io);
    EXPECT_EQ(error.code, 0);
    EXPECT_THAT(to_string(error), testing::HasSubstr("not valid UTF-8"));
    EXPECT_TRUE(entries(tmp.path()).empty());
  }
}

TEST(OpenDatabaseReadOnly, ReadsWithoutCreatingOrWriting) {
  TempDir tmp;
  const fs::path path = tmp.path() / "x.db";
  auto missing = open_database_read_only(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(missing.error().message, "unable to open database file: " + path.string());
  EXPECT_TRUE(entries(tmp.path()).empty());

  exec_sql(path, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');");
  auto opened = open_database_read_only(path);
  ASSERT_TRUE(test::ok(opened));
  Db db = std::move(*opened);
  auto failure = exec_once(db.get(), "INSERT INTO t VALUES ('new')");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code, SQLITE_READONLY);
  db.reset();
  EXPECT_EQ(query_sql(path, "SELECT v FROM t"), (Rows{{"kept"}}));
  EXPECT_EQ(query_sql(path, "PRAGMA journal_mode"), (Rows{{"delete"}}));
}

TEST(ExecOnce, RowAndDoneSucceedOthersCarryTheError) {
  TempDir tmp;
  auto opened = open_database(tmp.path() / "x.db");
  ASSERT_TRUE(test::ok(opened));
  Db db = std::move(*opened);
  EXPECT_TRUE(test::ok(exec_once(db.get(), "SELECT 1 UNION ALL SELECT 2")));
  EXPECT_TRUE(test::ok(exec_once(db.get(), "CREATE TABLE t (v)")));

  auto syntax = exec_once(db.get(), "CREATE TABLE (");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_THAT(syntax.error().message, testing::HasSubstr("syntax error"));

  auto duplicate = exec_once(db.get(), "ALTER TABLE t ADD COLUMN v INTEGER");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "duplicate column name: v");

  auto empty = exec_once(db.get(), "  -- nothing\n");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().message.empty());
}

TEST(DbErrorText, OneLineWithCodesOrTheWrappedError) {
  DbError sql{SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT, "database is locked", {}};
  EXPECT_EQ(to_string(sql), "SQLite error 5 (extended 517): database is locked");

  DbError io{0, 0, "cannot create perch directory /p",
             std::make_error_code(std::errc::not_a_directory)};
  std::string text = to_string(io);
  EXPECT_THAT(text, testing::StartsWith("cannot create perch directory /p: "));
  EXPECT_THAT(text, testing::HasSubstr("(os error 20, kind NotADirectory)"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// --- enqueue_message -------------------------------------------------------

TEST(EnqueueMessage, FirstAppendCreatesDirectoriesDatabaseAndTable) {
  TempDir tmp;
  fs::path perch = tmp.path() / "home" / "owlery" / "owl";
  ASSERT_TRUE(test::ok(enqueue_message(perch, "sender", "hello")));

  EXPECT_TRUE(fs::is_directory(perch));
  EXPECT_TRUE(fs::is_regular_file(perch / "spool.db"));
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT id, from_id, body FROM messages"),
            (Rows{{"1", "sender", "hello"}}));
  EXPECT_EQ(query_sql(perch / "spool.db", "PRAGMA journal_mode"), (Rows{{"wal"}}));
}

TEST(EnqueueMessage, TableTextAndColumnsAreExact) {
  TempDir tmp;
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "a", "b")));
  fs::path db = tmp.path() / "spool.db";

  EXPECT_EQ(query_sql(db, "SELECT sql FROM sqlite_master WHERE name='messages'"),
            (Rows{{STORED_MESSAGES_SQL}}));
  EXPECT_EQ(std::string(SPOOL_CREATE_TABLE_SQL),
            "CREATE TABLE IF NOT EXISTS " + std::string(STORED_MESSAGES_SQL).substr(13));
  EXPECT_EQ(query_sql(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk "
                          "FROM pragma_table_info('messages') ORDER BY cid"),
            (Rows{{"0", "id", "INTEGER", "0", "<null>", "1"},
                  {"1", "from_id", "TEXT", "1", "<null>", "0"},
                  {"2", "body", "TEXT", "1", "<null>", "0"},
                  {"3", "created_at", "INTEGER", "1", "<null>", "0"},
                  {"4", "ttl_seconds", "INTEGER", "1", "0", "0"},
                  {"5", "delivered", "INTEGER", "1", "0", "0"},
                  {"6", "deferred", "INTEGER", "1", "0", "0"}}));

  // A later append runs the creation and the migrations again and changes nothing.
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "a", "c")));
  EXPECT_EQ(query_sql(db, "SELECT sql FROM sqlite_master WHERE name='messages'"),
            (Rows{{STORED_MESSAGES_SQL}}));
}

TEST(EnqueueMessage, MigratesOlderTables) {
  struct Case {
    const char* name;
    const char* old_table;
  };
  const Case cases[] = {
      {"lacking both",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"},
      {"lacking deferred",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
       "delivered INTEGER NOT NULL DEFAULT 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path db = tmp.path() / "spool.db";
    exec_sql(db, c.old_table);
    exec_sql(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'x', 7)");

    ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "new", "y")));
    EXPECT_EQ(column_names(db), (Rows{{"id"}, {"from_id"}, {"body"}, {"created_at"},
                                      {"ttl_seconds"}, {"delivered"}, {"deferred"}}));
    EXPECT_EQ(query_sql(db, "SELECT id, from_id, delivered, deferred FROM messages ORDER BY id"),
              (Rows{{"1", "old", "0", "0"}, {"2", "new", "0", "0"}}));
  }
}

TEST(EnqueueMessage, ConsecutiveAppendsGetConsecutiveIds) {
  TempDir tmp;
  fs::path db = tmp.path() / "spool.db";
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "first")));
  exec_sql(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('other', 'x', 1)");
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "third")));
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "fourth")));

  EXPECT_EQ(query_sql(db, "SELECT id, body FROM messages ORDER BY id"),
            (Rows{{"1", "first"}, {"2", "x"}, {"3", "third"}, {"4", "fourth"}}));
  EXPECT_EQ(query_sql(db, "SELECT body FROM messages ORDER BY id DESC LIMIT 1"),
            (Rows{{"fourth"}}));
}

TEST(EnqueueMessage, NewRowCarriesTimeAndZeroes) {
  TempDir tmp;
  std::int64_t before = unix_seconds_now();
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "b")));
  std::int64_t after = unix_seconds_now();

  Rows rows = query_sql(tmp.path() / "spool.db",
                        "SELECT typeof(created_at), created_at, ttl_seconds, delivered, deferred "
                        "FROM messages");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "integer");
  std::int64_t created_at = std::stoll(rows[0][1]);
  EXPECT_GE(created_at, before);
  EXPECT_LE(created_at, after);
  EXPECT_EQ((std::vector<std::string>{rows[0][2], rows[0][3], rows[0][4]}),
            (std::vector<std::string>{"0", "0", "0"}));
}

TEST(EnqueueMessage, StoresSenderAndBodyByteForByteAsText) {
  struct Case {
    std::string from_id;
    std::string body;
  };
  const Case cases[] = {
      {"", ""},
      {"", "body"},
      {"sender", ""},
      {"ostrel-sync-prompt", "<qel-ostrel-sync-prompt>\n  <instructions>a\tb</instructions>\n"},
      {"o'wl", "'); DROP TABLE messages; --"},
      {"\xc3\xa9\xe2\x9c\x93", "\xf0\x9f\xa6\x89 owl"},
      {"nul", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_id + "|" + c.body);
    TempDir tmp;
    ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), c.from_id, c.body)));
    EXPECT_EQ(query_sql(tmp.path() / "spool.db",
                        "SELECT typeof(from_id), from_id, typeof(body), body FROM messages"),
              (Rows{{"text", c.from_id, "text", c.body}}));
  }
}

TEST(EnqueueMessage, EmptyViewsWithoutDataAreStoredAsEmptyText) {
  TempDir tmp;
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), std::string_view(), std::string_view())));
  EXPECT_EQ(query_sql(tmp.path() / "spool.db",
                      "SELECT typeof(from_id), length(from_id), typeof(body) FROM messages"),
            (Rows{{"text", "0", "text"}}));
}

TEST(EnqueueMessage, MarkerIsEmptyAfterAppend) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale content" : "no marker");
    TempDir tmp;
    fs::path marker = tmp.path() / ".has-messages";
    if (stale) write_all(marker, "leftover");
    ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "b")));
    ASSERT_TRUE(fs::is_regular_file(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
  }
}

TEST(EnqueueMessage, MarkerThatCannotBeWrittenDoesNotFailTheAppend) {
  TempDir tmp;
  fs::create_directory(tmp.path() / ".has-messages");
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "b")));
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".has-messages"));
  EXPECT_EQ(query_sql(tmp.path() / "spool.db", "SELECT body FROM messages"), (Rows{{"b"}}));
}

TEST(EnqueueMessage, FailingInsertLeavesMarkerAsItWas) {
  struct Case {
    const char* name;
    const char* table;
    int code;
  };
  const Case cases[] = {
      {"table lacking ttl_seconds",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL)",
       SQLITE_ERROR},
      {"constraint refusing the row",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL CHECK (body <> 'refused'), created_at INTEGER NOT NULL, "
       "ttl_seconds INTEGER NOT NULL DEFAULT 0)",
       SQLITE_CONSTRAINT},
  };
  for (const Case& c : cases) {
    for (bool had_marker : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (had_marker ? ", marker present" : ", no marker"));
      TempDir tmp;
      fs::path marker = tmp.path() / ".has-messages";
      exec_sql(tmp.path() / "spool.db", c.table);
      if (had_marker) write_all(marker, "keep");

      auto result = enqueue_message(tmp.path(), "s", "refused");
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.code) << to_string(result.error());
      EXPECT_EQ(fs::exists(marker), had_marker);
      if (had_marker) {
        EXPECT_EQ(read_all(marker), "keep");
      }
      EXPECT_EQ(query_sql(tmp.path() / "spool.db", "SELECT count(*) FROM messages"),
                (Rows{{"0"}}));
    }
  }
}

TEST(EnqueueMessage, PerchThatIsNotADirectoryFailsAndCreatesNothing) {
  TempDir tmp;
  fs::path file = tmp.path() / "owl";
  write_all(file, "content");

  // The path exists, so nothing is created and SQLite cannot open inside it.
  auto in_file = enqueue_message(file, "s", "b");
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(in_file.error().message,
            "unable to open database file: " + (file / "spool.db").string());

  // Below a file the directory cannot be made: a wrapped I/O error.
  auto below_file = enqueue_message(file / "deeper", "s", "b");
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().io);
  EXPECT_EQ(below_file.error().code, 0);

  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"owl"});
  EXPECT_EQ(read_all(file), "content");
}

TEST(EnqueueMessage, PerchPathWithoutUtf8FormFailsBeforeSqlite) {
  TempDir tmp;
  fs::path perch = tmp.path() / test::name_without_utf8("owl", "");
  auto result = enqueue_message(perch, "s", "b");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().io);
  EXPECT_EQ(result.error().code, 0);
  // The directory is made first, as for every perch; SQLite never sees the path.
  // (Under Wine such a name cannot be made on the host's file system at all.)
  if (fs::exists(perch)) {
    EXPECT_TRUE(entries(perch).empty());
  } else {
    EXPECT_TRUE(test::ON_WINDOWS) << "the perch directory is made first";
  }
}

TEST(EnqueueMessage, LeavesNoDescriptorOpen) {
  TempDir tmp;
  fs::path good = tmp.path() / "good";
  fs::path file = tmp.path() / "file";
  fs::path refusing = tmp.path() / "refusing";
  write_all(file, "");
  fs::create_directory(refusing);
  exec_sql(refusing / "spool.db", "CREATE TABLE messages (id INTEGER PRIMARY KEY, x TEXT)");

  int before = test::open_fd_count();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(test::ok(enqueue_message(good, "s", "b")));
    EXPECT_FALSE(enqueue_message(file, "s", "b"));
    EXPECT_FALSE(enqueue_message(file / "x", "s", "b"));
    EXPECT_FALSE(enqueue_message(refusing, "s", "b"));
  }
  EXPECT_EQ(test::open_fd_count(), before);
}

TEST(EnqueueMessage, WaitsForAnotherWritersLock) {
  TempDir tmp;
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "first")));
  RawDb other(tmp.path() / "spool.db");
  other.exec("BEGIN IMMEDIATE");

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    other.exec("COMMIT");
  });
  auto result = enqueue_message(tmp.path(), "s", "second");
  auto waited = Clock::now() - start;
  release.join();

  ASSERT_TRUE(test::ok(result));
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_EQ(query_sql(tmp.path() / "spool.db", "SELECT body FROM messages ORDER BY id"),
            (Rows{{"first"}, {"second"}}));
}

TEST(EnqueueMessage, GivesUpWhenTheLockOutlastsTheTimeout) {
  TempDir tmp;
  fs::path marker = tmp.path() / ".has-messages";
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "first")));
  fs::remove(marker);
  RawDb other(tmp.path() / "spool.db");
  other.exec("BEGIN IMMEDIATE");

  auto start = std::chrono::steady_clock::now();
  auto result = enqueue_message(tmp.path(), "s", "second");
  auto waited = std::chrono::steady_clock::now() - start;
  other.exec("ROLLBACK");

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, SQLITE_BUSY) << to_string(result.error());
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(query_sql(tmp.path() / "spool.db", "SELECT count(*) FROM messages"), (Rows{{"1"}}));
}

// --- mark_has_messages -----------------------------------------------------

TEST(MarkHasMessages, CreatesDirectoryAndEmptyMarker) {
  TempDir tmp;
  fs::path perch = tmp.path() / "a" / "b";
  mark_has_messages(perch);
  ASSERT_TRUE(fs::is_regular_file(perch / ".has-messages"));
  EXPECT_EQ(fs::file_size(perch / ".has-messages"), 0u);
  EXPECT_EQ(entries(perch), std::vector<std::string>{".has-messages"});
}

TEST(MarkHasMessages, IgnoresEveryFailure) {
  TempDir tmp;
  write_all(tmp.path() / "file", "x");
  mark_has_messages(tmp.path() / "file");
  mark_has_messages(tmp.path() / "file" / "below");
  EXPECT_EQ(read_all(tmp.path() / "file"), "x");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace qel
