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
using test::entries;
using test::exec_sql;
using test::query_sql;
using test::read_all;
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

// --- enqueue_message -------------------------------------------------------

TEST(EnqueueMessage, FirstAppendCreatesDirectoriesDatabaseAndTable) {
  Sandbox tmp;
  fs::path perch = tmp.path() / "home" / "owlery" / "owl";
  ASSERT_TRUE(test::ok(enqueue_message(perch, "sender", "hello")));

  EXPECT_TRUE(fs::is_directory(perch));
  EXPECT_TRUE(fs::is_regular_file(perch / "spool.db"));
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT id, from_id, body FROM messages"),
            (Rows{{"1", "sender", "hello"}}));
  EXPECT_EQ(query_sql(perch / "spool.db", "PRAGMA journal_mode"), (Rows{{"wal"}}));
}

TEST(EnqueueMessage, TableTextAndColumnsAreExact) {
  Sandbox tmp;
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
    Sandbox tmp;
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
  Sandbox tmp;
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
  Sandbox tmp;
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
    Sandbox tmp;
    ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), c.from_id, c.body)));
    EXPECT_EQ(query_sql(tmp.path() / "spool.db",
                        "SELECT typeof(from_id), from_id, typeof(body), body FROM messages"),
              (Rows{{"text", c.from_id, "text", c.body}}));
  }
}

TEST(EnqueueMessage, EmptyViewsWithoutDataAreStoredAsEmptyText) {
  Sandbox tmp;
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), std::string_view(), std::string_view())));
  EXPECT_EQ(query_sql(tmp.path() / "spool.db",
                      "SELECT typeof(from_id), length(from_id), typeof(body) FROM messages"),
            (Rows{{"text", "0", "text"}}));
}

TEST(EnqueueMessage, MarkerIsEmptyAfterAppend) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale content" : "no marker");
    Sandbox tmp;
    fs::path marker = tmp.path() / ".has-messages";
    if (stale) write_all(marker, "leftover");
    ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "b")));
    ASSERT_TRUE(fs::is_regular_file(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
  }
}

TEST(EnqueueMessage, MarkerThatCannotBeWrittenDoesNotFailTheAppend) {
  Sandbox tmp;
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
      Sandbox tmp;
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
  Sandbox tmp;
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
  Sandbox tmp;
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
  Sandbox tmp;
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
  Sandbox tmp;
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
  Sandbox tmp;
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
  Sandbox tmp;
  fs::path perch = tmp.path() / "a" / "b";
  mark_has_messages(perch);
  ASSERT_TRUE(fs::is_regular_file(perch / ".has-messages"));
  EXPECT_EQ(fs::file_size(perch / ".has-messages"), 0u);
  EXPECT_EQ(entries(perch), std::vector<std::string>{".has-messages"});
}

TEST(MarkHasMessages, IgnoresEveryFailure) {
  Sandbox tmp;
  write_all(tmp.path() / "file", "x");
  mark_has_messages(tmp.path() / "file");
  mark_has_messages(tmp.path() / "file" / "below");
  EXPECT_EQ(read_all(tmp.path() / "file"), "x");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace qel
