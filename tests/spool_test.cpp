/*
 * Exercises the SQLite spool of a perch directory on real files in temporary sandboxes: appending,
 * the .has-messages marker, reading, taking, deferring, unmarking, purging and listing. Tests act
 * through the spool functions and then look at the file through separate SQL helpers, so what is
 * stored is not judged by the code that stored it. The SpoolReading fixture supplies one perch and
 * ways to seed it with rows. The last tests start this same executable again with a filter and two
 * environment variables; the SpoolChild tests do the work of those processes and skip themselves
 * in an ordinary run.
 */
#include "qel/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/db.h"
#include "qel/clock.h"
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

// Ordered by cid, the position in the table, so a comparison also shows where a migration has put
// the columns it added.
Rows column_names(const fs::path& db) {
  return query_sql(db, "SELECT name FROM pragma_table_info('messages') ORDER BY cid");
}

// A plain connection of the test's own, closed on scope exit.
struct RawDb {
  // The name goes through u8string because SQLite takes file names as UTF-8 on every platform,
  // while string() on Windows gives the narrow code page.
  explicit RawDb(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(reinterpret_cast<const char*>(path.u8string().c_str()), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
  }
  // SQLite usually hands back a handle even when the open fails, and closing a null one does
  // nothing, so this fits either outcome of the constructor.
  ~RawDb() { sqlite3_close(db); }
  // A failed ASSERT here leaves only this function: the calling test records the failure and runs
  // on. No busy timeout is set on this connection, so a statement that meets a lock fails at once
  // instead of waiting.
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
  // WAL mode is recorded in the database file itself, so this new connection reports what the
  // append has set.
  EXPECT_EQ(query_sql(perch / "spool.db", "PRAGMA journal_mode"), (Rows{{"wal"}}));
}

TEST(EnqueueMessage, TableTextAndColumnsAreExact) {
  Sandbox tmp;
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "a", "b")));
  fs::path db = tmp.path() / "spool.db";

  EXPECT_EQ(query_sql(db, "SELECT sql FROM sqlite_master WHERE name='messages'"),
            (Rows{{STORED_MESSAGES_SQL}}));
  // The 13 characters dropped are "CREATE TABLE "; the rest, from "messages (" on, must match the
  // library's statement to the last space.
  EXPECT_EQ(std::string(SPOOL_CREATE_TABLE_SQL),
            "CREATE TABLE IF NOT EXISTS " + std::string(STORED_MESSAGES_SQL).substr(13));
  // The id has notnull 0 although it is the primary key, since SQLite reports only a declared NOT
  // NULL. A column without a default gives SQL NULL, which query_sql shows as "<null>", whereas a
  // default of 0 comes back as the text "0".
  EXPECT_EQ(query_sql(db,
                      "SELECT cid, name, type, \"notnull\", dflt_value, pk "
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
  // Both tables hold a row before the append. The flag columns must be added after ttl_seconds,
  // delivered before deferred, so that a migrated table has the column order of a new one. Being
  // NOT NULL they need a default, and it is the 0 that the old row then shows.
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
    EXPECT_EQ(column_names(db), (Rows{{"id"},
                                      {"from_id"},
                                      {"body"},
                                      {"created_at"},
                                      {"ttl_seconds"},
                                      {"delivered"},
                                      {"deferred"}}));
    EXPECT_EQ(query_sql(db, "SELECT id, from_id, delivered, deferred FROM messages ORDER BY id"),
              (Rows{{"1", "old", "0", "0"}, {"2", "new", "0", "0"}}));
  }
}

TEST(EnqueueMessage, ConsecutiveAppendsGetConsecutiveIds) {
  Sandbox tmp;
  fs::path db = tmp.path() / "spool.db";
  ASSERT_TRUE(test::ok(enqueue_message(tmp.path(), "s", "first")));
  // This row takes id 2 behind the library's back, so the next append must get 3: ids come from
  // the table, not from a counter kept by the appender.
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
  // Two clock readings bracket the append. Times are whole seconds, so all three are often equal
  // and the comparisons below must allow that.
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
  // The quoted body would break or change a statement pasted together from its values. The
  // explicit length 3 keeps the NUL in the last body, which would otherwise be just "a".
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
    // The types are asked for as well because the same bytes stored as a blob would read back
    // alike.
    EXPECT_EQ(query_sql(tmp.path() / "spool.db",
                        "SELECT typeof(from_id), from_id, typeof(body), body FROM messages"),
              (Rows{{"text", c.from_id, "text", c.body}}));
  }
}

TEST(EnqueueMessage, EmptyViewsWithoutDataAreStoredAsEmptyText) {
  Sandbox tmp;
  // A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL,
  // which the NOT NULL columns would refuse. The append must therefore turn it into empty text.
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
  // A directory of that name cannot be opened as a file for writing, so marking fails while the
  // row is stored. The append's result speaks for the row alone.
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
  // Both tables can be opened and fail only at the insert. The append adds the two flags but not
  // ttl_seconds, so the first table lacks a column that the insert names; the second has every
  // column and refuses the body. The code compared is SQLite's primary one: an extended code such
  // as SQLITE_CONSTRAINT_CHECK would not match.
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
      // A successful append empties the marker, so the surviving "keep" shows that the failed one
      // did not write to it at all.
      if (had_marker) {
        EXPECT_EQ(read_all(marker), "keep");
      }
      EXPECT_EQ(query_sql(tmp.path() / "spool.db", "SELECT count(*) FROM messages"), (Rows{{"0"}}));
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
  // A failure of the file system sets io and leaves code at 0, since no SQLite call produced it; a
  // caller must look at io before reading a meaning into code.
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
  // Unlike the plain file, this database opens well and fails only at its table, which has none of
  // the columns an append fills.
  exec_sql(refusing / "spool.db", "CREATE TABLE messages (id INTEGER PRIMARY KEY, x TEXT)");

  // Each round makes one append that succeeds and three that fail at different stages: opening the
  // database, making the directory, and using the table. The count is taken before the first of
  // them, so one descriptor lost per round would leave it 20 higher.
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
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so the append below
  // meets a held lock from its start.
  other.exec("BEGIN IMMEDIATE");

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    other.exec("COMMIT");
  });
  auto result = enqueue_message(tmp.path(), "s", "second");
  auto waited = Clock::now() - start;
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process. It also keeps the connection alive until its
  // COMMIT is done.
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
  // The first append has left a marker; only with it gone does its absence at the end show that
  // the failed append made none.
  fs::remove(marker);
  RawDb other(tmp.path() / "spool.db");
  other.exec("BEGIN IMMEDIATE");

  auto start = std::chrono::steady_clock::now();
  auto result = enqueue_message(tmp.path(), "s", "second");
  auto waited = std::chrono::steady_clock::now() - start;
  // Releases the lock before anything is checked, so an assertion that ends the test does not
  // leave the transaction open.
  other.exec("ROLLBACK");

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, SQLITE_BUSY) << to_string(result.error());
  // The lower bound shows that the append kept trying for seconds instead of failing on its first
  // refusal. The upper one is wide, as it only has to tell a slow machine from a wait without end.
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
  // The marker is the only entry, so marking a perch does not make a database in it.
  EXPECT_EQ(entries(perch), std::vector<std::string>{".has-messages"});
}

TEST(MarkHasMessages, IgnoresEveryFailure) {
  Sandbox tmp;
  write_all(tmp.path() / "file", "x");
  // The first path is itself a file and the second lies below one, so neither can hold a marker.
  // Both calls must return without throwing and leave the file's content alone.
  mark_has_messages(tmp.path() / "file");
  mark_has_messages(tmp.path() / "file" / "below");
  EXPECT_EQ(read_all(tmp.path() / "file"), "x");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"file"});
}

// --- reading and taking ----------------------------------------------------
// Reading, taking, deferring and purging rows of real spool files, with
// other processes taking and appending at once.

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::int64_t> ids_of(const std::vector<SpooledMessage>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// The first variable names the perch and, by being set at all, tells a process that it is a child.
// The second carries the number of appends for the marker race and is empty for the plain takers.
constexpr const char* SPOOL_VAR = "QEL_TEST_SPOOL_PERCH";
constexpr const char* ROLE_VAR = "QEL_TEST_SPOOL_ROLE";

const char* child_spool() { return std::getenv(SPOOL_VAR); }

// How many appends have returned, published by renaming a whole file into
// place so that a reader never sees a part. -1 until the first one.
void write_count(const fs::path& perch, std::int64_t n) {
  test::write_all(perch / "count.tmp", std::to_string(n));
  // With an error code the rename does not throw. A refused one leaves the former, lower count in
  // place, which makes the reader's check milder but not wrong, and the next append publishes
  // again.
  std::error_code ec;
  fs::rename(perch / "count.tmp", perch / "count", ec);  // Windows may refuse while it is read
}

// Both a file that cannot be read and text that is no number end as -1. The taker compares its own
// total, never below 0, with this value, so a count it could not read demands nothing of it.
std::int64_t read_count(const fs::path& perch) {
  try {
    return std::stoll(test::read_all(perch / "count"));
  } catch (const std::exception&) {
    return -1;
  }
}

// Runs this test executable once per filter, all at once, with the spool's
// perch and `role` in the environment.
std::vector<test::ProcessResult> run_children(const std::vector<std::string>& filters,
                                              const std::string& perch, const std::string& role);

class SpoolReading : public ::testing::Test {
 protected:
  // Two levels below the sandbox and not made by the fixture: a test that starts without appending
  // sees what the library does where not even the parent directory exists.
  fs::path perch() const { return tmp.path() / "owlery" / "render-owl"; }
  fs::path db() const { return perch() / "spool.db"; }
  fs::path marker() const { return perch() / ".has-messages"; }
  void append(const std::string& body, const std::string& from = "s") {
    ASSERT_TRUE(test::ok(enqueue_message(perch(), from, body)));
  }
  // Rows written with every column given, as an agent host or an older
  // version may have left them.
  void insert(std::int64_t created_at, std::int64_t ttl, int delivered, int deferred) {
    // The first call lets a real append make the table in its current form, then removes that row.
    // AUTOINCREMENT remembers the highest id in sqlite_sequence, so without the second DELETE the
    // first inserted row would be number 2 and the numbering in the tests would be off by one.
    if (!fs::exists(db())) {
      append("seed");
      exec_sql(db(), "DELETE FROM messages");
      exec_sql(db(), "DELETE FROM sqlite_sequence");
    }
    exec_sql(db(),
             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
             "deferred) VALUES ('s', 'b', " +
                 std::to_string(created_at) + ", " + std::to_string(ttl) + ", " +
                 std::to_string(delivered) + ", " + std::to_string(deferred) + ")");
  }
  // One line for each message, deferred and delivered ones included: {"2", "0", "1"} is row 2, not
  // delivered, deferred.
  Rows flags() const {
    return query_sql(db(), "SELECT id, delivered, deferred FROM messages ORDER BY id");
  }
  Sandbox tmp;
};

TEST_F(SpoolReading, ReadingCreatesNothing) {
  // Run for two states that must look the same to a reader: no directory at all, and a database
  // without the table. Each read must succeed with nothing, not report an error.
  auto no_rows = [&] {
    auto rows = read_spool(perch(), {.selection = SpoolSelection::All});
    ASSERT_TRUE(rows) << to_string(rows.error());
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(count_pending(perch()), 0);
    bool called = false;
    // The assignment inside the return both records that the callback ran and asks for further
    // rows.
    EXPECT_TRUE(list_spool(perch(), -1, [&](auto) { return called = true; }));
    EXPECT_FALSE(called);
  };
  no_rows();
  EXPECT_FALSE(fs::exists(perch()));
  auto taken = take_pending(perch(), 10);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
  EXPECT_EQ(purge_spool(perch(), 0), 0);
  // Compared with false, not tested for truth: the call must succeed and answer that there was no
  // such row, and an error would be neither true nor equal to false.
  EXPECT_EQ(defer_message(perch(), 1), false);
  EXPECT_FALSE(fs::exists(db())) << "writers do not create a spool either";

  // A database without the table: still nothing, and no table is made.
  fs::create_directories(perch());
  // Setting user_version makes SQLite write the file's header, which gives a real database that
  // has no table yet.
  exec_sql(db(), "PRAGMA user_version = 1");
  // Comparing the whole listing also catches side files, such as a -wal, that a read might leave
  // behind.
  const std::vector<std::string> before = entries(perch());
  no_rows();
  EXPECT_EQ(entries(perch()), before);
  EXPECT_EQ(query_sql(db(), "SELECT count(*) FROM sqlite_master"), (Rows{{"0"}}));
}

TEST_F(SpoolReading, ReadsOlderLayoutsWithTheMissingColumnsAsZero) {
  const struct {
    const char* name;
    const char* columns;  // after id, from_id, body, created_at
  } layouts[] = {
      {"four columns", ""},
      {"no ttl_seconds",
       ", delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0"},
      {"no delivered, no deferred", ", ttl_seconds INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout uses the same perch, so the former database and its side files must go first.
    fs::remove_all(perch());
    fs::create_directories(perch());
    exec_sql(db(), std::string("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT "
                               "NULL") +
                       layout.columns + ")");
    exec_sql(db(),
             "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'one', 5), "
             "('', 'two', 6)");
    // Adding a column rewrites the stored CREATE text, so an unchanged text after the reads proves
    // that they did not migrate the table.
    const Rows table = query_sql(db(), "SELECT sql FROM sqlite_master");

    auto all = read_spool(perch(), {.selection = SpoolSelection::All});
    ASSERT_TRUE(all) << to_string(all.error());
    EXPECT_EQ(*all, (std::vector<SpooledMessage>{{1, "old", "one", 5, 0, 0, 0},
                                                 {2, "", "two", 6, 0, 0, 0}}));
    // The created_at values 5 and 6 lie seconds after the epoch, yet both rows are pending: a
    // time-to-live of 0, stored or assumed for a missing column, means that a row does not expire.
    EXPECT_EQ(*read_spool(perch()), *all) << "all of them pending";
    EXPECT_EQ(count_pending(perch()), 2);
    EXPECT_EQ(query_sql(db(), "SELECT sql FROM sqlite_master"), table) << "reading changes nothing";

    {
      // A held connection reads the same, by the same rule.
      auto held = hold_spool(perch(), SpoolUse::ReadOnly);
      // The enclosing block ends this handle's life before the take below changes the table.
      ASSERT_TRUE(held) << to_string(held.error());
      EXPECT_EQ(*read_spool(*held, {.selection = SpoolSelection::All}), *all);
      std::vector<SpooledMessage> each;
      ASSERT_TRUE(read_spool_each(*held, {.after_id = 1}, [&](SpooledMessage& row) {
        each.push_back(row);
        return true;
      }));
      EXPECT_EQ(each, std::vector<SpooledMessage>{(*all)[1]});
      EXPECT_EQ(count_pending_after(*held, 0), 2);
      // The third argument bounds the count: two rows are pending, but counting stops at 1.
      EXPECT_EQ(count_pending_after(*held, 0, 1), 1);
      EXPECT_EQ(count_pending(perch(), std::nullopt, 1), 1);
    }

    auto taken = take_pending(perch(), 1);
    ASSERT_TRUE(taken) << to_string(taken.error());
    EXPECT_EQ(ids_of(*taken), std::vector<std::int64_t>{1});
    EXPECT_EQ(flags(), (Rows{{"1", "1", "0"}, {"2", "0", "0"}})) << "the take added the flags";
    // Row 1 has just been marked delivered and goes. Row 2 is as old but still pending, and age
    // alone does not remove a pending row.
    EXPECT_EQ(purge_spool(perch(), 0), 1);
    EXPECT_EQ(ids_of(*read_spool(perch(), {.selection = SpoolSelection::All})),
              std::vector<std::int64_t>{2});
  }
}

// A connection kept open reads the table as it is at each read: one that
// gains its flags from another connection's migration, and then has a row
// marked there, shows that row taken at once.
TEST_F(SpoolReading, AHeldConnectionReadsTheTableAsItIsNow) {
  fs::create_directories(perch());
  exec_sql(db(),
           "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
           "DEFAULT 0)");
  exec_sql(db(),
           "INSERT INTO messages (from_id, body, created_at) VALUES ('s', 'one', 5), "
           "('s', 'two', 6)");
  // Opened while the table has no flags, so both rows first read as not delivered. The handle must
  // not hold on to that finding: the column appears under it a few lines below.
  auto held = hold_spool(perch(), SpoolUse::ReadOnly);
  ASSERT_TRUE(held) << to_string(held.error());
  EXPECT_EQ(ids_of(*read_spool(*held)), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(count_pending_after(*held, 0), 2);
  ASSERT_TRUE(test::ok(mark_delivered(perch(), std::vector<std::int64_t>{1})))
      << "the open migrates the table, then marks";
  EXPECT_EQ(ids_of(*read_spool(*held)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(count_pending_after(*held, 0), 1);
  // Row 2 was created at second 6, so with a time-to-live of 1 it ended at second 7. The held
  // connection has to notice the new value as well as the new columns.
  exec_sql(db(), "UPDATE messages SET ttl_seconds = 1 WHERE id = 2");
  EXPECT_EQ(count_pending_after(*held, 0), 0) << "expired long ago";
}

TEST_F(SpoolReading, PendingLeavesOutDeliveredDeferredAndExpiredRowsAtTheBoundarySecond) {
  const std::int64_t t = 1'700'000'000;
  insert(t, 0, 0, 0);      // 1: pending for ever
  insert(t, 10, 0, 0);     // 2: expires at t + 10
  insert(t, 0, 1, 0);      // 3: delivered
  insert(t, 0, 0, 1);      // 4: deferred
  insert(t, -5, 0, 0);     // 5: a negative time-to-live never expires
  insert(t + 3, 7, 0, 0);  // 6: expires at t + 10 too
  insert(t, 0, 2, 0);      // 7: any flag but 0 counts as set
  // The time is passed in, so the boundary can be hit exactly. At t + 9 rows 2 and 6 have a second
  // left; at t + 10 both end, row 6 because t + 3 + 7 is the same second. A time before the rows
  // were created hides none of them.
  const struct {
    std::int64_t now;
    std::vector<std::int64_t> pending;
  } cases[] = {
      {t + 9, {1, 2, 5, 6}},
      {t + 10, {1, 5}},  // created_at + ttl_seconds <= now: expired
      {t - 100, {1, 2, 5, 6}},
  };
  for (const auto& c : cases) {
    auto rows = read_spool(perch(), {.now = c.now});
    ASSERT_TRUE(rows) << to_string(rows.error());
    EXPECT_EQ(ids_of(*rows), c.pending) << "now = t + " << c.now - t;
  }
  auto all = read_spool(perch(), {.selection = SpoolSelection::All, .now = t + 10});
  EXPECT_EQ(all->size(), 7u) << "all rows, whatever their state";
  EXPECT_EQ(count_pending(perch()), 2) << "by the clock, rows 2 and 6 expired long ago";
}

TEST_F(SpoolReading, ReadKeepsTheOldestRowsUpToTheLimit) {
  for (const char* body : {"one", "two", "three"}) append(body);
  // A limit of -1 means no limit and 0 means no rows; one above the number of rows gives them all.
  const struct {
    std::int64_t limit;
    std::vector<std::int64_t> ids;
  } cases[] = {{-1, {1, 2, 3}}, {2, {1, 2}}, {0, {}}, {5, {1, 2, 3}}};
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(*read_spool(perch(), {.limit = c.limit})), c.ids) << c.limit;
  EXPECT_EQ((*read_spool(perch()))[2].body, "three");
  // The limit counts only rows beyond after_id: row 1 is passed over without using up the single
  // place.
  EXPECT_EQ(ids_of(*read_spool(perch(), {.limit = 1, .after_id = 1})),
            std::vector<std::int64_t>{2});
  const std::int64_t two_and_nine[] = {2, 9};
  ASSERT_EQ(mark_delivered(perch(), two_and_nine), 1) << "row 9 does not exist";
  EXPECT_EQ(ids_of(*read_spool(perch())), (std::vector<std::int64_t>{1, 3}));
}

// On a connection kept open, rows are handed over one at a time as
// read_spool reads them, until the visitor stops; the pending ones after
// an id are counted by the same rule.
TEST_F(SpoolReading, AnOpenSpoolHandsOverItsRowsOneByOneAndCountsThosePendingAfterAnId) {
  // The options below carry no time of their own, so the rows are placed around the real clock:
  // row 4 ended ten seconds ago, and row 6 has an hour left, far longer than the test runs.
  const std::int64_t now = unix_seconds_now();
  insert(now, 0, 0, 0);        // 1: pending
  insert(now, 0, 1, 0);        // 2: delivered
  insert(now, 0, 0, 1);        // 3: deferred
  insert(now - 20, 10, 0, 0);  // 4: expired
  insert(now, 0, 0, 0);        // 5: pending
  insert(now, 3600, 0, 0);     // 6: pending for an hour
  auto spool = hold_spool(perch());
  ASSERT_TRUE(spool) << to_string(spool.error());
  // A stop_after of 9 is more than there are rows, so that visitor never stops. The count heeds
  // neither the limit nor the visitor: after id 4 with limit 1 only row 5 is handed over, while
  // rows 5 and 6 are both counted.
  const struct {
    std::int64_t after, limit;
    std::size_t stop_after;  // rows the visitor takes before it stops
    std::vector<std::int64_t> handed;
    std::int64_t counted;
  } cases[] = {
      {0, -1, 9, {1, 5, 6}, 3}, {1, -1, 9, {5, 6}, 2}, {0, 2, 9, {1, 5}, 3},
      {0, -1, 1, {1}, 3},       {4, 1, 9, {5}, 2},     {6, -1, 9, {}, 0},
  };
  for (const auto& c : cases) {
    const ReadOptions options{.limit = c.limit, .after_id = c.after};
    std::vector<SpooledMessage> handed;
    auto read = read_spool_each(*spool, options, [&](SpooledMessage& row) {
      handed.push_back(row);
      // The row on which the visitor stops has still been handed over: with stop_after 1 the first
      // row is kept and 1 < 1 ends the read.
      return handed.size() < c.stop_after;
    });
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(ids_of(handed), c.handed) << "after " << c.after << ", limit " << c.limit;
    // Only a visitor that never stopped has seen all that read_spool returns for the same options.
    if (c.stop_after > c.handed.size()) {
      EXPECT_EQ(handed, *read_spool(*spool, options));
    }
    EXPECT_EQ(count_pending_after(*spool, c.after), c.counted) << "after " << c.after;
    // A bounded count stops at its bound, and is exact below it.
    for (const std::int64_t most : {0, 1, 2, 100})
      EXPECT_EQ(count_pending_after(*spool, c.after, most), std::min(c.counted, most))
          << "after " << c.after << ", at most " << most;
  }
  // A negative bound means none, so -1 gives all 3 rows; 2 gives 2, and 4 gives 3 again.
  for (const std::int64_t most : {-1, 0, 1, 2, 3, 4})
    EXPECT_EQ(count_pending(perch(), std::nullopt, most),
              most < 0 ? 3 : std::min<std::int64_t>(3, most))
        << "at most " << most;
}

// The statements a held spool keeps between its calls hold nothing open
// once a call is done, even one its visitor stopped: another connection's
// rows are seen at once, and a checkpoint that waits for no reader
// completes. A read within a read of the same rows gets them all.
TEST_F(SpoolReading, AHeldSpoolKeepsNoReadOpenBetweenItsCalls) {
  for (const char* body : {"one", "two", "three"}) append(body);
  auto spool = hold_spool(perch(), SpoolUse::Marks);
  ASSERT_TRUE(spool) << to_string(spool.error());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::int64_t> outer, inner;
    ASSERT_TRUE(read_spool_each(*spool, {}, [&](SpooledMessage& row) {
      outer.push_back(row.id);
      // Reads the same rows on the same handle while the outer read is still under way. The two
      // must not share a cursor, or the inner one would miss rows that the outer had passed.
      if (inner.empty()) inner = ids_of(*read_spool(*spool));
      return false;  // stopped after the first
    }));
    EXPECT_EQ(outer, std::vector<std::int64_t>{1});
    // Each round appends one row after this point: the inner read finds 3 and then 4 rows, and the
    // count after the append is 4 and then 5.
    EXPECT_EQ(inner.size(), static_cast<std::size_t>(3 + round));
    EXPECT_EQ(count_pending_after(*spool, 0, 1), 1);
    append("more");
    EXPECT_EQ(count_pending_after(*spool, 0), 4 + round) << "the new row is seen";
    // The first column of the answer tells whether the checkpoint was blocked. A TRUNCATE
    // checkpoint needs every reader to be off the log, so a statement left unfinished on the held
    // spool would turn the 0 into 1.
    EXPECT_EQ(query_sql(db(), "PRAGMA wal_checkpoint(TRUNCATE)")[0][0], "0")
        << "no read of the held spool is in the checkpoint's way";
  }
}

// A held spool keeps its connection while its file stays at the path; one
// removed and made anew there is the file its calls reach after a refresh,
// the rows committed to the old one folded into it, not into the new.
TEST_F(SpoolReading, AHeldSpoolFollowsTheFileAtThePathOnlyWhenRefreshed) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "an open database cannot be removed on Windows";
  for (SpoolUse use : {SpoolUse::Calls, SpoolUse::Appends, SpoolUse::Stores, SpoolUse::Marks}) {
    SCOPED_TRACE(static_cast<int>(use));
    fs::remove_all(perch());
    auto spool = hold_spool(perch(), use);
    ASSERT_TRUE(spool) << to_string(spool.error());
    ASSERT_TRUE(append_message(*spool, "s", "first", 0));
    EXPECT_EQ(refresh_spool(*spool), false) << "nothing moved";
    // The open database moves with its directory, and the held connection stays on that file. The
    // send by path then makes a second database at the perch, while the next append through the
    // handle still lands in "gone" until the refresh.
    fs::rename(perch(), perch().parent_path() / "gone");
    append("made anew");  // another process's send, to a spool at the path
    ASSERT_TRUE(append_message(*spool, "s", "to the old file", 0));
    EXPECT_EQ(refresh_spool(*spool), true);
    ASSERT_TRUE(append_message(*spool, "s", "to the new file", 0));
    EXPECT_EQ(query_sql(db(), "SELECT body FROM messages ORDER BY id"),
              (Rows{{"made anew"}, {"to the new file"}}));
    EXPECT_EQ(query_sql(perch().parent_path() / "gone" / "spool.db",
                        "SELECT body FROM messages ORDER BY id"),
              (Rows{{"first"}, {"to the old file"}}));
    // The next use renames its perch to this same name, which fails on a directory that has
    // entries.
    fs::remove_all(perch().parent_path() / "gone");
  }
}

// A handle of no file yet opens it on its first call; a read-only one
// needs a spool there, and creates nothing.
TEST_F(SpoolReading, AHandleOpensOnItsFirstCallAndAReadOnlyOneCreatesNothing) {
  auto read_only = hold_spool(perch(), SpoolUse::ReadOnly);
  EXPECT_FALSE(read_only);
  EXPECT_FALSE(fs::exists(perch()));
  Spool spool = spool_handle(perch());
  EXPECT_FALSE(fs::exists(perch())) << "opened by its first call only";
  // This call opens the spool and thereby makes the file. Ids start at 1, so 0 stands for a spool
  // that has not had a row.
  EXPECT_EQ(last_spool_id(spool), 0);
  EXPECT_TRUE(fs::exists(db()));
  append("one");
  read_only = hold_spool(perch(), SpoolUse::ReadOnly);
  ASSERT_TRUE(read_only) << to_string(read_only.error());
  EXPECT_EQ(ids_of(*read_spool(*read_only)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(count_pending_after(*read_only, 0), 1);
  EXPECT_FALSE(append_message(*read_only, "s", "refused", 0));
}

// Rows go back to pending only while they are as they were marked: the
// same id, sender, time and body length, and delivered.
TEST_F(SpoolReading, UnmarkPutsBackOnlyRowsStillAsTheyWereMarked) {
  for (const char* body : {"one", "two", "three", "four"}) append(body);
  auto spool = hold_spool(perch());
  ASSERT_TRUE(spool);
  const std::vector<std::int64_t> all = {1, 2, 3, 4};
  ASSERT_EQ(mark_delivered(*spool, all), 4);
  const auto created = std::stoll(query_sql(db(), "SELECT created_at FROM messages")[0][0]);
  // Cleared here so that a marker found later is the work of the unmarking alone; removing one
  // that is already absent is no error.
  fs::remove(marker());
  // The last field is the body's length in bytes. "one" has 3, which matches; "four" has 4, so the
  // 5 given for row 4 does not, and the row stays delivered.
  const MarkedRow rows[] = {
      {1, "s", created, 3},      // as marked: put back
      {2, "other", created, 3},  // another sender
      {3, "s", created + 1, 5},  // another time
      {4, "s", created, 5},      // another length
      {9, "s", created, 3},      // no such row
  };
  EXPECT_EQ(unmark_delivered(*spool, rows), 1);
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(flags(), (Rows{{"1", "0", "0"}, {"2", "1", "0"}, {"3", "1", "0"}, {"4", "1", "0"}}));
  fs::remove(marker());
  EXPECT_EQ(unmark_delivered(*spool, rows), 0) << "row 1 is pending already";
  EXPECT_FALSE(fs::exists(marker())) << "nothing put back, nothing to tell";
}

// A part of a pending row's body is its bytes from the offset on, as
// stored; a row that is not pending has none.
TEST_F(SpoolReading, ABodyPartIsTheStoredBytesOfAPendingRowFromTheOffset) {
  append("h\xc3\xa9llo world", "from");
  append("taken");
  auto spool = hold_spool(perch());
  ASSERT_TRUE(spool);
  const std::int64_t taken[] = {2};
  ASSERT_EQ(mark_delivered(*spool, taken), 1);
  // The body of row 1 has 12 bytes but 11 characters, and offsets count bytes: offset 2 starts
  // inside the two-byte letter and still gives the raw bytes. A length past the end is cut, here
  // from 100 to 10. At or beyond the end the part is empty but present, whereas the delivered row
  // 2 and the absent row 7 have none.
  const struct {
    std::int64_t id, offset, length;
    std::optional<std::string> bytes;
  } cases[] = {
      {1, 0, 3, "h\xc3\xa9"}, {1, 2, 100, "\xa9llo world"}, {1, 12, 5, ""},
      {1, 40, 5, ""},         {2, 0, 5, std::nullopt},      {7, 0, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " at " + std::to_string(c.offset));
    auto part = read_body_part(*spool, c.id, c.offset, c.length);
    ASSERT_TRUE(part) << to_string(part.error());
    ASSERT_EQ(part->has_value(), c.bytes.has_value());
    // Two layers are told apart here: the outer result holds an error or an answer, and the answer
    // may be that there is no such pending row.
    if (!*part) continue;
    EXPECT_EQ((*part)->row.body, *c.bytes);
    EXPECT_EQ((*part)->row.from_id, "from");
    // The size is that of the whole body, whatever part was asked for, so a caller can tell from
    // it where the body ends.
    EXPECT_EQ((*part)->size, 12);
  }
}

TEST_F(SpoolReading, TakeMarksExactlyTheTakenRowsAndKeepsTheMarkerTrue) {
  for (const char* body : {"one", "two", "three", "four"}) append(body);
  ASSERT_EQ(defer_message(perch(), 2), true);

  // The limit counts pending rows only: row 2 is deferred and skipped, so a limit of 2 reaches
  // rows 1 and 3. The take of 10 further down then finds only row 4.
  auto first = take_pending(perch(), 2);
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(ids_of(*first), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ((*first)[1], (SpooledMessage{3, "s", "three", (*first)[1].created_at, 0, 0, 0}))
      << "as it was before the take";
  EXPECT_EQ(flags(), (Rows{{"1", "1", "0"}, {"2", "0", "1"}, {"3", "1", "0"}, {"4", "0", "0"}}));
  EXPECT_TRUE(fs::exists(marker())) << "row 4 is still pending";

  auto none = take_pending(perch(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::exists(marker())) << "taking none leaves row 4 pending";

  EXPECT_EQ(ids_of(*take_pending(perch(), 10)), std::vector<std::int64_t>{4});
  EXPECT_FALSE(fs::exists(marker())) << "nothing pending: the deferred row does not count";
  EXPECT_TRUE(take_pending(perch(), 10)->empty());

  ASSERT_EQ(undefer_message(perch(), 2), true);
  EXPECT_TRUE(fs::exists(marker())) << "the undeferred row is pending again";
  EXPECT_EQ(ids_of(*take_pending(perch(), -1)), std::vector<std::int64_t>{2});
  EXPECT_EQ(undefer_message(perch(), 99), false);
  EXPECT_EQ(defer_message(perch(), 99), false);
  EXPECT_EQ(query_sql(db(), "SELECT count(*) FROM messages WHERE delivered = 1"), (Rows{{"4"}}));
}

TEST_F(SpoolReading, TakeThatFailsMarksNothingAndKeepsTheMarker) {
  append("one");
  // Another writer holds the lock past the busy timeout.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().string().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto taken = take_pending(perch(), 10);
  // The lock is given up and the connection closed before the next ASSERT, which could leave the
  // test with both still held.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, SQLITE_BUSY) << to_string(taken.error());
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(flags(), (Rows{{"1", "0", "0"}}));
}

TEST_F(SpoolReading, PurgeDeletesOnlyOldDeliveredAndExpiredRows) {
  const std::int64_t now = now_seconds();
  const std::int64_t old = now - 1000;
  insert(old, 0, 1, 0);       // 1: delivered, old: goes
  insert(now - 10, 0, 1, 0);  // 2: delivered, new: stays
  insert(old, 10, 0, 0);      // 3: expired, old: goes
  insert(old, 0, 0, 0);       // 4: pending, old: stays
  insert(old, 0, 0, 1);       // 5: deferred, old: stays
  insert(old, 5000, 0, 0);    // 6: not yet expired: stays
  insert(now - 50, 1, 0, 0);  // 7: expired but younger than the age: stays
  // Being older than 100 seconds is not enough; a row must also be delivered or expired. Row 6 is
  // 1000 seconds old but lives for 5000, so it has 4000 left and stays.
  auto purged = purge_spool(perch(), 100);
  ASSERT_TRUE(purged) << to_string(purged.error());
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(query_sql(db(), "SELECT group_concat(id) FROM messages"), (Rows{{"2,4,5,6,7"}}));
  // An age of 0 lifts the protection of young rows only: 4, 5 and 6 are pending or deferred and
  // remain.
  EXPECT_EQ(*purge_spool(perch(), 0), 2) << "rows 2 and 7 are older than no time at all";
  EXPECT_EQ(*purge_spool(perch(), INT64_MAX), 0);
}

TEST_F(SpoolReading, AppendWithATimeToLiveStoresIt) {
  ASSERT_TRUE(enqueue_message_with_ttl(perch(), "s", "short-lived", 30));
  append("plain");
  EXPECT_EQ(query_sql(db(), "SELECT ttl_seconds FROM messages ORDER BY id"), (Rows{{"30"}, {"0"}}));
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(SpoolReading, ListingGivesTheNewestRowsOldestFirstAsStored) {
  for (const char* body : {"one", "two", "three"}) append(body);
  // SQLite keeps a value that does not convert to the column's INTEGER type as it is, so the row
  // now holds text and a real number. The listing must show them unconverted.
  exec_sql(db(), "UPDATE messages SET created_at = 'soon', ttl_seconds = 2.5 WHERE id = 3");
  auto listed = [&](std::int64_t limit, std::size_t stop_after = 100) {
    std::vector<std::string> lines;
    auto r = list_spool(perch(), limit, [&](std::span<const StoredValue> row) {
      std::string line;
      for (const StoredValue& v : row) {
        line += std::string(v.column) + "=";
        switch (v.type) {
          case StoredValue::Type::Integer: line += std::to_string(v.integer); break;
          case StoredValue::Type::Real: line += "real:" + std::string(v.text); break;
          case StoredValue::Type::Text: line += "'" + std::string(v.text) + "'"; break;
          case StoredValue::Type::Null: line += "null"; break;
        }
        line += " ";
      }
      // Cuts off the columns before the body, the id and the sender, which the expectations do not
      // mention.
      lines.push_back(line.substr(line.find("body")));
      return lines.size() < stop_after;
    });
    EXPECT_TRUE(r) << to_string(r.error());
    return lines;
  };
  // A limit of 2 picks the newest two of three rows and gives them in the order of their ids. The
  // time of row 2 comes from the clock, so only the start of its line can be fixed.
  EXPECT_THAT(listed(2), ::testing::ElementsAre(
                             ::testing::StartsWith("body='two' created_at="),
                             "body='three' created_at='soon' ttl_seconds=real:2.5 delivered=0 "
                             "deferred=0 "));
  EXPECT_EQ(listed(-1).size(), 3u);
  EXPECT_EQ(listed(0).size(), 0u);
  EXPECT_EQ(listed(-1, 1).size(), 1u) << "stopped by the callback";
}

// ---------------------------------------------------------------------------
// Other processes at once. The children are this test executable, run with
// a filter and environment variables naming their perch and their work.

std::vector<test::ProcessResult> run_children(const std::vector<std::string>& filters,
                                              const std::string& perch, const std::string& role) {
  // Sized before any thread starts and not resized later, so each thread can write its own element
  // without a lock.
  std::vector<test::ProcessResult> results(filters.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // may be captured by reference, since all threads are joined before the function returns.
    threads.emplace_back([&, i] {
      results[i] = test::run_process({test::self_exe().string(), "--gtest_filter=" + filters[i]},
                                     {{SPOOL_VAR, perch}, {ROLE_VAR, role}});
    });
  }
  for (auto& t : threads) t.join();
  // A filter that matches nothing, or a child that skips itself, also ends with exit code 0. Only
  // the line saying that 1 test passed proves that the child did its work.
  for (const auto& r : results)
    EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << "a child that did not run";
  return results;
}

// Takes until the spool has no pending row left, printing each id taken.
TEST(SpoolChild, Taker) {
  if (!child_spool()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path perch = child_spool();
  while (true) {
    // Small batches make the two takers meet often: 600 rows need at least 86 takes that return
    // something.
    auto taken = take_pending(perch, 7);
    ASSERT_TRUE(taken) << to_string(taken.error());
    if (taken->empty()) break;
    for (const auto& row : *taken) std::cout << "taken " << row.id << "\n";
  }
  std::cout << std::flush;
}

// The appender of the marker race: appends one message at a time and, after
// each append has returned, publishes how many have.
TEST(SpoolChild, Appender) {
  if (!child_spool()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path perch = child_spool();
  const int count = std::atoi(std::getenv(ROLE_VAR));
  for (int i = 1; i <= count; ++i) {
    ASSERT_TRUE(test::ok(enqueue_message(perch, "a", std::to_string(i))));
    // Published only after the append has returned. An earlier count would claim a row whose
    // marker may not be there yet, and the taker would report a failure that is none.
    write_count(perch, i);
  }
}

// The taker of the marker race: like an agent host, it takes only when the
// marker is there. Whenever the marker is absent outside a take, it must
// have taken every row whose append had returned before it looked.
TEST(SpoolChild, MarkerDrivenTaker) {
  if (!child_spool()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path perch = child_spool();
  const std::int64_t count = std::atoi(std::getenv(ROLE_VAR));
  std::int64_t taken = 0;
  int rounds = 0;
  // Bounds the loop: if a marker is lost for good, the taker would otherwise wait without end.
  // After the deadline the final comparison of totals fails instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (taken < count && std::chrono::steady_clock::now() < deadline) {
    // The count must be read before the marker is looked for. In the reverse order an append could
    // finish in between, raising the count after the marker was seen absent. As it stands, 5 taken
    // with 6 returned and no marker means that a finished append is pending with nothing to
    // announce it.
    const std::int64_t returned = read_count(perch);
    if (!fs::exists(perch / ".has-messages")) {
      ASSERT_GE(taken, returned) << "a pending row without the marker";
      continue;
    }
    // A batch of 3 often leaves rows behind, so a take also has to keep the marker for them while
    // the appender is adding more.
    auto rows = take_pending(perch, 3);
    ASSERT_TRUE(rows) << to_string(rows.error());
    taken += static_cast<std::int64_t>(rows->size());
    ++rounds;
  }
  EXPECT_EQ(taken, count);
  std::cout << "rounds " << rounds << "\n" << std::flush;
}

TEST_F(SpoolReading, TwoTakersInTwoProcessesNeverGetTheSameRow) {
  constexpr int ROWS = 600;
  for (int i = 0; i < ROWS; ++i) append(std::to_string(i));
  auto results = run_children({"SpoolChild.Taker", "SpoolChild.Taker"}, perch().string(), "");
  // A multiset keeps repeats, so a row handed to both takers shows up as a count of 2 where a set
  // would hide it.
  std::multiset<std::int64_t> ids;
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    // The test framework prints its own lines to the same output, so only those starting with
    // "taken " are read; the 6 is the length of that prefix.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("taken ")) ids.insert(std::stoll(line.substr(6)));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(ROWS));
  for (std::int64_t id = 1; id <= ROWS; ++id) EXPECT_EQ(ids.count(id), 1u) << "row " << id;
  EXPECT_EQ(query_sql(db(), "SELECT count(*) FROM messages WHERE delivered = 0"), (Rows{{"0"}}));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SpoolReading, AnAppendDuringATakeNeverLeavesAPendingRowWithoutTheMarker) {
  const int appends = test::ON_WINDOWS ? 500 : 2000;
  append("first");
  // Starts the race from a spool that exists but has nothing pending. If "first" were left, the
  // child would count it among its own and stop one short, with an appended row still pending at
  // the end.
  ASSERT_TRUE(take_pending(perch(), 1));
  write_count(perch(), 0);
  auto results = run_children({"SpoolChild.Appender", "SpoolChild.MarkerDrivenTaker"},
                              perch().string(), std::to_string(appends));
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(count_pending(perch()), 0);
}

}  // namespace
}  // namespace qel
