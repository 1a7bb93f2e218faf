#include "common/db.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "qel/registry.h"
#include "qel/spool.h"
#include "test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::entries;
using test::exec_sql;
using test::query_sql;
using Rows = std::vector<std::vector<std::string>>;

TEST(PragmaStatement, BuildsTextAndIntegerForms) {
  EXPECT_EQ(pragma_statement("journal_mode", "WAL"), "PRAGMA journal_mode='WAL'");
  EXPECT_EQ(pragma_statement("busy_timeout", 5000), "PRAGMA busy_timeout=5000");
  EXPECT_EQ(pragma_statement("x", "it's ''"), "PRAGMA x='it''s '''''");
  EXPECT_EQ(pragma_statement("x", ""), "PRAGMA x=''");
  EXPECT_EQ(pragma_statement("x", -1), "PRAGMA x=-1");
}

TEST(OpenDatabase, SetsWalAndBusyTimeoutAndExtendedCodes) {
  Sandbox tmp;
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

// The guard keeps only what is committed: leaving its scope without commit
// leaves the table as it was.
TEST(Transaction, RollsBackUnlessCommitted) {
  Sandbox tmp;
  auto opened = open_database(tmp.path() / "x.db");
  ASSERT_TRUE(test::ok(opened));
  Db db = std::move(*opened);
  ASSERT_TRUE(test::ok(exec_once(db.get(), "CREATE TABLE t (v INTEGER)")));
  auto count = [&] { return query_sql(tmp.path() / "x.db", "SELECT count(*) FROM t"); };
  {
    auto transaction = Transaction::begin(db.get());
    ASSERT_TRUE(test::ok(transaction));
    ASSERT_TRUE(test::ok(exec_once(db.get(), "INSERT INTO t VALUES (1)")));
  }
  EXPECT_EQ(count(), (Rows{{"0"}}));
  EXPECT_TRUE(sqlite3_get_autocommit(db.get())) << "the transaction is still open";
  {
    auto transaction = Transaction::begin(db.get());
    ASSERT_TRUE(test::ok(transaction));
    ASSERT_TRUE(test::ok(exec_once(db.get(), "INSERT INTO t VALUES (2)")));
    ASSERT_TRUE(test::ok(transaction->commit()));
  }
  EXPECT_EQ(count(), (Rows{{"1"}}));
  {
    // A second begin on the same connection fails and leaves the first open.
    auto transaction = Transaction::begin(db.get());
    ASSERT_TRUE(test::ok(transaction));
    ASSERT_TRUE(test::ok(exec_once(db.get(), "INSERT INTO t VALUES (3)")));
    auto other = Transaction::begin(db.get());
    EXPECT_FALSE(other) << "a second transaction on one connection";
  }
  EXPECT_EQ(count(), (Rows{{"1"}}));
  EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
}

// The rows of `sql` in a copy of the file `db` alone, and the copy's
// integrity_check.
std::pair<Rows, std::string> read_copy_alone(const fs::path& db, const std::string& sql) {
  Sandbox copy_dir;
  const fs::path copy = copy_dir.path() / "copy.db";
  fs::copy_file(db, copy);
  return {test::query_sql_immutable(copy, sql),
          test::query_sql_immutable(copy, "PRAGMA integrity_check").at(0).at(0)};
}

// Once the last connection has closed, the database file alone holds every
// committed row: a backup that copies one file, or a reader that opens it
// as immutable, sees them all.
TEST(OpenDatabase, TheLastCloseLeavesEveryCommittedRowInTheFileAlone) {
  Sandbox home;
  const fs::path perch = home.path() / "owl";
  fs::create_directory(perch);
  ASSERT_TRUE(test::ok(enqueue_message(perch, "me", "hello")));
  ASSERT_TRUE(test::ok(enqueue_message(perch, "me", "again")));
  EXPECT_EQ(read_copy_alone(perch / "spool.db", "SELECT from_id, body FROM messages ORDER BY id"),
            std::make_pair(Rows{{"me", "hello"}, {"me", "again"}}, std::string("ok")));

  ASSERT_TRUE(test::ok(register_owl("owl", "127.0.0.1:1", test::own_pid(), "t0", home.path())));
  EXPECT_EQ(read_copy_alone(home.path() / ".registry", "SELECT id, address FROM agents"),
            std::make_pair(Rows{{"owl", "127.0.0.1:1"}}, std::string("ok")));
}

// A connection that stays open (a durable receiver) never closes to fold
// the WAL back: the commit that brings it to 64 frames does, and truncates
// it, unless a reader still reads it; then the commits go on without
// waiting, and a later one folds it.
TEST(OpenDatabase, AnOpenConnectionFoldsTheWalBackAt64FramesWithoutWaitingForReaders) {
  Sandbox tmp;
  const fs::path path = tmp.path() / "x.db";
  const fs::path wal = path.string() + "-wal";
  auto wal_frames = [&] {
    const auto size = static_cast<long>(fs::file_size(wal));
    return size <= 32 ? 0 : (size - 32) / (24 + 4096);
  };
  auto writer = open_database(path);
  ASSERT_TRUE(test::ok(writer));
  ASSERT_TRUE(test::ok(exec_once(writer->get(), "CREATE TABLE t (v BLOB)")));
  auto append = [&] { return exec_once(writer->get(), "INSERT INTO t VALUES (randomblob(3000))"); };
  long largest = 0;
  while (wal_frames() >= largest) {  // until a commit has folded the WAL back
    largest = wal_frames();
    ASSERT_TRUE(test::ok(append()));
    ASSERT_LT(largest, 1000) << "the WAL is never folded back";
  }
  EXPECT_GE(largest, 56);
  EXPECT_LT(largest, 64);
  EXPECT_EQ(fs::file_size(wal), 0u);

  auto reader = open_database(path);
  ASSERT_TRUE(test::ok(reader));
  ASSERT_TRUE(test::ok(exec_once(reader->get(), "BEGIN")));
  ASSERT_TRUE(test::ok(exec_once(reader->get(), "SELECT count(*) FROM t")));
  const auto start = std::chrono::steady_clock::now();
  while (wal_frames() < 100) ASSERT_TRUE(test::ok(append()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
      << "a commit waited for the reader";
  ASSERT_TRUE(test::ok(exec_once(reader->get(), "COMMIT")));
  ASSERT_TRUE(test::ok(append()));
  EXPECT_EQ(fs::file_size(wal), 0u);
}

// A connection set up for bursts keeps the WAL past 64 frames, so that a
// burst copies nothing into the database on the way, and folds it back
// when told; its waits for the write lock keep the 5000 ms bound, also
// after a fold.
TEST(OpenDatabase, AConnectionSetUpForBurstsFoldsWhenToldAndWaitsWithinTheBound) {
  Sandbox tmp;
  const fs::path path = tmp.path() / "x.db";
  const fs::path wal = path.string() + "-wal";
  auto writer = open_database(path);
  ASSERT_TRUE(test::ok(writer));
  set_up_for_bursts(writer->get());
  ASSERT_TRUE(test::ok(exec_once(writer->get(), "CREATE TABLE t (v BLOB)")));
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(test::ok(exec_once(writer->get(), "INSERT INTO t VALUES (randomblob(3000))")));
  EXPECT_GT(fs::file_size(wal), 140u * (24 + 4096)) << "folded during the burst";
  fold_wal(writer->get());
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_EQ(read_copy_alone(path, "SELECT count(*) FROM t"),
            std::make_pair(Rows{{"150"}}, std::string("ok")));

  auto other = open_database(path);
  ASSERT_TRUE(test::ok(other));
  ASSERT_TRUE(test::ok(exec_once(other->get(), "BEGIN IMMEDIATE")));
  const auto start = std::chrono::steady_clock::now();
  auto waited = exec_once(writer->get(), "BEGIN IMMEDIATE");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code, SQLITE_BUSY);
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
}

// A connection that stays open while its file is renamed away: closed with
// close_database, what its WAL held goes into the moved file, and a new
// file at the path starts empty instead of taking those frames as its own.
TEST(OpenDatabase, ClosingAConnectionWhoseFileMovedFoldsItsWalIntoThatFile) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "Windows renames no file that a connection holds open";
  Sandbox tmp;
  const fs::path path = tmp.path() / "x.db";
  auto held = open_database(path);
  ASSERT_TRUE(test::ok(held));
  set_up_for_bursts(held->get());  // the rows stay in the WAL
  ASSERT_TRUE(test::ok(exec_once(held->get(), "CREATE TABLE t (v TEXT)")));
  ASSERT_TRUE(test::ok(exec_once(held->get(), "INSERT INTO t VALUES ('kept')")));
  fs::rename(path, tmp.path() / "aside.db");
  ASSERT_TRUE(database_file_moved(held->get()));
  close_database(*held);
  EXPECT_FALSE(*held);
  EXPECT_EQ(read_copy_alone(tmp.path() / "aside.db", "SELECT v FROM t"),
            std::make_pair(Rows{{"kept"}}, std::string("ok")));

  auto fresh = open_database(path);
  ASSERT_TRUE(test::ok(fresh));
  ASSERT_TRUE(test::ok(exec_once(fresh->get(), "CREATE TABLE u (v TEXT)")));
  fresh->reset();
  EXPECT_EQ(read_copy_alone(path, "SELECT name FROM sqlite_schema"),
            std::make_pair(Rows{{"u"}}, std::string("ok")));
}

// A database in a directory held since its check is opened through the
// directory's descriptor, and SQLite keeps that name (its own unix layer
// would resolve it back into the path): the directory renamed away and
// another planted at its path, the database, its -wal and its -shm are all
// made in the one checked. Once the way has been walked again and found to
// lead elsewhere, the opens are refused rather than made at the path.
TEST(OpenDatabase, InAHeldDirectoryOpensTheDirectoryCheckedNotThePath) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "Windows opens go by path";
  Sandbox tmp;
  const fs::path dir = tmp.path() / "held";
  auto held = hold_checked_dir(tmp.path(), "held", Missing::Create);
  ASSERT_TRUE(test::ok(held));
  ASSERT_FALSE(held->has_value());
  fs::rename(dir, tmp.path() / "checked");
  fs::create_directory(dir);
  {
    auto opened = open_database(dir / "x.db");
    ASSERT_TRUE(test::ok(opened));
    EXPECT_THAT(sqlite3_db_filename(opened->get(), "main"),
                testing::MatchesRegex("/proc/self/fd/[0-9]+/x\\.db"));
    ASSERT_TRUE(test::ok(exec_once(opened->get(), "CREATE TABLE t (v TEXT)")));
    // Moved once more, with a directory planted where SQLite's own layer
    // would have put the -wal and -shm it opens from now on.
    fs::rename(tmp.path() / "checked", tmp.path() / "again");
    fs::create_directory(tmp.path() / "checked");
    ASSERT_TRUE(test::ok(exec_once(opened->get(), "INSERT INTO t VALUES ('kept')")));
    EXPECT_FALSE(database_file_moved(opened->get()));
  }
  EXPECT_EQ(entries(tmp.path() / "again"),
            (std::vector<std::string>{"x.db", "x.db-shm", "x.db-wal"}));
  EXPECT_TRUE(entries(dir).empty());
  EXPECT_TRUE(entries(tmp.path() / "checked").empty());
  EXPECT_EQ(query_sql(tmp.path() / "again" / "x.db", "SELECT v FROM t"), Rows{{"kept"}});

  // Walked again at most once a second: within a bound, the next open
  // finds the way moved and says so.
  std::expected<Db, DbError> late = std::unexpected(DbError{});
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    late = open_database(dir / "x.db");
    if (!late) break;
  }
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the way to " + (dir / "x.db").string() +
                                      " no longer leads to the directory checked before");
  EXPECT_TRUE(entries(dir).empty());
}

TEST(OpenDatabase, CannotOpenNamesThePath) {
  Sandbox tmp;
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
    Sandbox tmp;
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
  Sandbox tmp;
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

// One process reading a spool on one thread while appending on another: a
// read that opened the WAL index read-only would make the appends that
// share it fail. The reads begin before this process has written at all.
TEST(ReadDatabase, AppendsBesideReadsOfTheSameProcessNeverFail) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "owl";
  fs::create_directories(perch);
  test::exec_sql(perch / "spool.db",
                 std::string("PRAGMA journal_mode=WAL; ") + SPOOL_CREATE_TABLE_SQL);
  std::atomic<bool> done{false}, reading{false};
  std::thread reader([&] {
    while (!done) {
      (void)read_spool(perch);
      reading = true;
    }
  });
  while (!reading) std::this_thread::yield();
  int failed = 0;
  for (int i = 0; i < 200; ++i)
    if (!enqueue_message(perch, "s", "b")) ++failed;
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(test::query_sql(perch / "spool.db", "SELECT count(*) FROM messages"),
            (std::vector<std::vector<std::string>>{{"200"}}));
}

TEST(ExecOnce, RowAndDoneSucceedOthersCarryTheError) {
  Sandbox tmp;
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
  EXPECT_EQ(to_string(sql), "database is locked (SQLite 5, extended 517)");
  DbError plain{SQLITE_FULL, SQLITE_FULL, "database or disk is full", {}};
  EXPECT_EQ(to_string(plain), "database or disk is full (SQLite 13)");

  DbError io{0, 0, "cannot create perch directory /p",
             std::make_error_code(std::errc::not_a_directory)};
  std::string text = to_string(io);
  EXPECT_THAT(text, testing::StartsWith("cannot create perch directory /p: "));
  EXPECT_THAT(text, testing::HasSubstr("(os error 20, kind NotADirectory)"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace qel
