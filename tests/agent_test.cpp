// The agent side of a spool: reading, taking, deferring and purging rows of
// real spool files, with other processes taking and appending at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/net.h"
#include "qel/agent.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using test::exec_sql;
using test::query_sql;
using Rows = std::vector<std::vector<std::string>>;

// Unix time in whole seconds, the unit of created_at and ttl_seconds.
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

// Sorted, because a directory iterator promises no order and two listings are compared as whole
// vectors.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found(fs::directory_iterator(dir), {});
  std::sort(found.begin(), found.end());
  return found;
}

// SPOOL_VAR names the directory a child works in: a perch, a holder's directory or the owlery.
// ROLE_VAR means something different to each child: the number of appends for the marker race, "a"
// or "b" for a registrar.
constexpr const char* SPOOL_VAR = "QEL_TEST_AGENT_SPOOL";
constexpr const char* ROLE_VAR = "QEL_TEST_AGENT_ROLE";

// Null in an ordinary run of this executable; every AgentChild test then skips itself, so these
// tests do work only when a parent test has started them.
const char* child_spool() { return std::getenv(SPOOL_VAR); }

// How many appends have returned, published by renaming a whole file into
// place so that a reader never sees a part. -1 until the first one.
void write_count(const fs::path& perch, std::int64_t n) {
  test::write_all(perch / "count.tmp", std::to_string(n));
  // The error is dropped on purpose: after a refused rename the reader sees an older, smaller
  // count, which makes its check weaker but cannot make it fail wrongly.
  std::error_code ec;
  fs::rename(perch / "count.tmp", perch / "count", ec);  // Windows may refuse while it is read
}

// A file that is missing or holds no number gives -1, which is below any number of taken rows, so
// the taker's check then passes.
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

// Googletest builds a new object for each test, so each starts with its own Sandbox. The perch is
// only named here, not made: tests that need a spool get it from their first append, and
// ReadingCreatesNothing depends on its being absent.
class AgentSpool : public ::testing::Test {
 protected:
  fs::path perch() const { return tmp.path() / "owlery" / "render-owl"; }
  fs::path db() const { return perch() / "spool.db"; }
  fs::path marker() const { return perch() / ".has-messages"; }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  void append(const std::string& body, const std::string& from = "s") {
    ASSERT_TRUE(test::ok(enqueue_message(perch(), from, body)));
  }
  // Rows written with every column given, as an agent host or an older
  // version may have left them.
  void insert(std::int64_t created_at, std::int64_t ttl, int delivered, int deferred) {
    // The first call lets a real append create the file and its table, then removes the seed row.
    // Clearing sqlite_sequence restarts the AUTOINCREMENT counter, so the first inserted row gets
    // id 1 and the tests can name rows by their order of insertion; without it that row would be
    // number 2.
    if (!fs::exists(db())) {
      append("seed");
      exec_sql(db(), "DELETE FROM messages");
      exec_sql(db(), "DELETE FROM sqlite_sequence");
    }
    exec_sql(db(), "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
                   "deferred) VALUES ('s', 'b', " +
                       std::to_string(created_at) + ", " + std::to_string(ttl) + ", " +
                       std::to_string(delivered) + ", " + std::to_string(deferred) + ")");
  }
  // Each row is id, delivered, deferred, all as text, in id order.
  Rows flags() const {
    return query_sql(db(), "SELECT id, delivered, deferred FROM messages ORDER BY id");
  }
  Sandbox tmp;
};

TEST_F(AgentSpool, ReadingCreatesNothing) {
  auto no_rows = [&] {
    auto rows = read_spool(perch(), {.selection = SpoolSelection::All});
    ASSERT_TRUE(rows) << to_string(rows.error());
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(count_pending(perch()), 0);
    bool called = false;
    // The callback's assignment both notes the call and returns true, which asks the listing to go
    // on.
    EXPECT_TRUE(list_spool(perch(), -1, [&](auto) { return called = true; }));
    EXPECT_FALSE(called);
  };
  no_rows();
  EXPECT_FALSE(fs::exists(perch()));
  auto taken = take_pending(perch(), 10);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
  // purge_spool gives either a count or an error, and an error equals no count, so this comparison
  // fails on an error as well as on a wrong number.
  EXPECT_EQ(purge_spool(perch(), 0), 0);
  EXPECT_EQ(defer_message(perch(), 1), false);
  EXPECT_FALSE(fs::exists(db())) << "writers do not create a spool either";

  // A database without the table: still nothing, and no table is made.
  fs::create_directories(perch());
  // Setting user_version makes SQLite write a real database header without creating any table, so
  // the file is neither absent nor empty.
  exec_sql(db(), "PRAGMA user_version = 1");
  // Comparing the whole directory also catches a journal or other side file left behind by a
  // reader.
  const std::vector<fs::path> before = entries(perch());
  no_rows();
  EXPECT_EQ(entries(perch()), before);
  EXPECT_EQ(query_sql(db(), "SELECT count(*) FROM sqlite_master"), (Rows{{"0"}}));
}

// Each layout goes through the same steps: reading fills in zeros and leaves the schema alone,
// while the first take adds the flag columns it has to write.
TEST_F(AgentSpool, ReadsOlderLayoutsWithTheMissingColumnsAsZero) {
  const struct {
    const char* name;
    const char* columns;  // after id, from_id, body, created_at
  } layouts[] = {
      {"four columns", ""},
      {"no ttl_seconds", ", delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0"},
      {"no delivered, no deferred", ", ttl_seconds INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // A new database for each layout makes the ids start at 1 again.
    fs::remove_all(perch());
    fs::create_directories(perch());
    exec_sql(db(), std::string("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT "
                               "NULL") +
                       layout.columns + ")");
    exec_sql(db(), "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'one', 5), "
                   "('', 'two', 6)");
    // The stored CREATE statement serves as a fingerprint of the schema, compared again after the
    // reads.
    const Rows table = query_sql(db(), "SELECT sql FROM sqlite_master");

    auto all = read_spool(perch(), {.selection = SpoolSelection::All});
    ASSERT_TRUE(all) << to_string(all.error());
    EXPECT_EQ(*all, (std::vector<SpooledMessage>{{1, "old", "one", 5, 0, 0, 0},
                                                {2, "", "two", 6, 0, 0, 0}}));
    EXPECT_EQ(*read_spool(perch()), *all) << "all of them pending";
    EXPECT_EQ(count_pending(perch()), 2);
    EXPECT_EQ(query_sql(db(), "SELECT sql FROM sqlite_master"), table) << "reading changes nothing";

    // Taking one of the two rows shows that only that row is marked; flags() names both flag
    // columns, so it can only answer once they exist.
    auto taken = take_pending(perch(), 1);
    ASSERT_TRUE(taken) << to_string(taken.error());
    EXPECT_EQ(ids_of(*taken), std::vector<std::int64_t>{1});
    EXPECT_EQ(flags(), (Rows{{"1", "1", "0"}, {"2", "0", "0"}})) << "the take added the flags";
    // With age 0 the delivered row 1 goes. Row 2 is just as old but undelivered and has no
    // time-to-live, so it stays.
    EXPECT_EQ(purge_spool(perch(), 0), 1);
    EXPECT_EQ(ids_of(*read_spool(perch(), {.selection = SpoolSelection::All})),
              std::vector<std::int64_t>{2});
  }
}

// Reads are given a fixed time, so the boundary can be tested to the second. Row 6 is created at t
// + 3 and lives 7 seconds: at t + 9 it is pending, at t + 10 it is not. The case t - 100 shows
// that a row created in the future counts as pending.
TEST_F(AgentSpool, PendingLeavesOutDeliveredDeferredAndExpiredRowsAtTheBoundarySecond) {
  const std::int64_t t = 1'700'000'000;
  insert(t, 0, 0, 0);       // 1: pending for ever
  insert(t, 10, 0, 0);      // 2: expires at t + 10
  insert(t, 0, 1, 0);       // 3: delivered
  insert(t, 0, 0, 1);       // 4: deferred
  insert(t, -5, 0, 0);      // 5: a negative time-to-live never expires
  insert(t + 3, 7, 0, 0);   // 6: expires at t + 10 too
  insert(t, 0, 2, 0);       // 7: any flag but 0 counts as set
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
  // count_pending takes no time from the caller and uses the real clock. That leaves rows 1 and 5,
  // the two undelivered and undeferred rows that never expire.
  EXPECT_EQ(count_pending(perch()), 2) << "by the clock, rows 2 and 6 expired long ago";
}

// A limit of -1 means no limit, 0 gives no rows, and a limit above the number of rows gives them
// all.
TEST_F(AgentSpool, ReadKeepsTheOldestRowsUpToTheLimit) {
  for (const char* body : {"one", "two", "three"}) append(body);
  const struct {
    std::int64_t limit;
    std::vector<std::int64_t> ids;
  } cases[] = {{-1, {1, 2, 3}}, {2, {1, 2}}, {0, {}}, {5, {1, 2, 3}}};
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(*read_spool(perch(), {.limit = c.limit})), c.ids) << c.limit;
  EXPECT_EQ((*read_spool(perch()))[2].body, "three");
  // after_id is exclusive and is applied before the limit: of rows 2 and 3, which follow row 1,
  // the limit of 1 keeps row 2.
  EXPECT_EQ(ids_of(*read_spool(perch(), {.limit = 1, .after_id = 1})), std::vector<std::int64_t>{2});
  const std::int64_t two_and_nine[] = {2, 9};
  // The result counts the rows that were marked, not the ids that were passed; an unknown id is no
  // error.
  ASSERT_EQ(mark_delivered(perch(), two_and_nine), 1) << "row 9 does not exist";
  EXPECT_EQ(ids_of(*read_spool(perch())), (std::vector<std::int64_t>{1, 3}));
}

// Follows four rows through a series of takes. The marker file must exist exactly while some row
// is pending, so it is checked after each step that could change that.
TEST_F(AgentSpool, TakeMarksExactlyTheTakenRowsAndKeepsTheMarkerTrue) {
  for (const char* body : {"one", "two", "three", "four"}) append(body);
  ASSERT_EQ(defer_message(perch(), 2), true);

  auto first = take_pending(perch(), 2);
  ASSERT_TRUE(first) << to_string(first.error());
  // The deferred row 2 is passed over and does not use up the limit, so a take of two gives rows 1
  // and 3.
  EXPECT_EQ(ids_of(*first), (std::vector<std::int64_t>{1, 3}));
  // The returned copy still has delivered 0, although the flags read next show 1 in the database.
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
  // All four rows were taken in the end, and the calls with the unknown id 99 changed none of
  // them.
  EXPECT_EQ(query_sql(db(), "SELECT count(*) FROM messages WHERE delivered = 1"), (Rows{{"4"}}));
}

TEST_F(AgentSpool, TakeThatFailsMarksNothingAndKeepsTheMarker) {
  append("one");
  // Another writer holds the lock past the busy timeout.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().string().c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would take none until its first
  // statement, and the take would succeed.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto taken = take_pending(perch(), 10);
  // The lock is released and the connection closed before the first assertion, so a failing ASSERT
  // cannot leave them open.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, SQLITE_BUSY) << to_string(taken.error());
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(flags(), (Rows{{"1", "0", "0"}}));
}

// With an age of 100, a row goes only if it is delivered or expired and was also created more than
// 100 seconds ago. Row 7 expired 49 seconds ago but was created only 50 seconds ago, so it stays;
// row 6 is 1000 seconds old but has 4000 left to live.
TEST_F(AgentSpool, PurgeDeletesOnlyOldDeliveredAndExpiredRows) {
  const std::int64_t now = now_seconds();
  const std::int64_t old = now - 1000;
  insert(old, 0, 1, 0);       // 1: delivered, old: goes
  insert(now - 10, 0, 1, 0);  // 2: delivered, new: stays
  insert(old, 10, 0, 0);      // 3: expired, old: goes
  insert(old, 0, 0, 0);       // 4: pending, old: stays
  insert(old, 0, 0, 1);       // 5: deferred, old: stays
  insert(old, 5000, 0, 0);    // 6: not yet expired: stays
  insert(now - 50, 1, 0, 0);  // 7: expired but younger than the age: stays
  auto purged = purge_spool(perch(), 100);
  ASSERT_TRUE(purged) << to_string(purged.error());
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(query_sql(db(), "SELECT group_concat(id) FROM messages"), (Rows{{"2,4,5,6,7"}}));
  EXPECT_EQ(*purge_spool(perch(), 0), 2) << "rows 2 and 7 are older than no time at all";
  // The largest possible age is accepted. Rows 4, 5 and 6 are what is left by now, and none of
  // them is delivered or expired.
  EXPECT_EQ(*purge_spool(perch(), INT64_MAX), 0);
}

// The plain append stores 0, which means that the row never expires.
TEST_F(AgentSpool, AppendWithATimeToLiveStoresIt) {
  ASSERT_TRUE(enqueue_message_with_ttl(perch(), "s", "short-lived", 30));
  append("plain");
  EXPECT_EQ(query_sql(db(), "SELECT ttl_seconds FROM messages ORDER BY id"),
            (Rows{{"30"}, {"0"}}));
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(AgentSpool, ListingGivesTheNewestRowsOldestFirstAsStored) {
  for (const char* body : {"one", "two", "three"}) append(body);
  // SQLite does not enforce column types: the text stays text, and 2.5 stays a real because it
  // cannot become an integer without loss. The listing has to pass on such values as they are.
  exec_sql(db(), "UPDATE messages SET created_at = 'soon', ttl_seconds = 2.5 WHERE id = 3");
  // Renders each listed row as one line of column=value pairs. The callback returns false once
  // stop_after rows have been seen, which ends the listing early.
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
      // Drops the id and sender columns that come before the body.
      lines.push_back(line.substr(line.find("body")));
      return lines.size() < stop_after;
    });
    EXPECT_TRUE(r) << to_string(r.error());
    return lines;
  };
  // A limit of 2 picks rows 2 and 3, the newest, but gives the older one first. Row 2 is matched
  // only by its start because its created_at comes from the clock.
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
  // Sized before any thread starts, so each thread writes to its own element without a lock and
  // the vector never moves under them.
  std::vector<test::ProcessResult> results(filters.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the references stay
    // valid since every thread is joined before the function returns.
    threads.emplace_back([&, i] {
      results[i] = test::run_process({test::self_exe().string(), "--gtest_filter=" + filters[i]},
                                     {{SPOOL_VAR, perch}, {ROLE_VAR, role}});
    });
  }
  for (auto& t : threads) t.join();
  // A child that skipped itself, or whose filter matched no test, can still exit with 0. Only the
  // line reporting one passed test proves that it did its work.
  for (const auto& r : results)
    EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << "a child that did not run";
  return results;
}

// Takes until the spool has no pending row left, printing each id taken.
TEST(AgentChild, Taker) {
  if (!child_spool()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path perch = child_spool();
  while (true) {
    // Small batches make two takers meet often: 600 rows need at least 86 takes of 7. An empty
    // batch is a sound end because the parent appended every row before starting the children.
    auto taken = take_pending(perch, 7);
    ASSERT_TRUE(taken) << to_string(taken.error());
    if (taken->empty()) break;
    // The prefix lets the parent pick these lines out of googletest's own output.
    for (const auto& row : *taken) std::cout << "taken " << row.id << "\n";
  }
  std::cout << std::flush;
}

// The appender of the marker race: appends one message at a time and, after
// each append has returned, publishes how many have.
TEST(AgentChild, Appender) {
  if (!child_spool()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path perch = child_spool();
  const int count = std::atoi(std::getenv(ROLE_VAR));
  for (int i = 1; i <= count; ++i) {
    ASSERT_TRUE(test::ok(enqueue_message(perch, "a", std::to_string(i))));
    // Published only after the append has returned, so the count never runs ahead of the rows that
    // are really in the spool.
    write_count(perch, i);
  }
}

// The taker of the marker race: like an agent host, it takes only when the
// marker is there. Whenever the marker is absent outside a take, it must
// have taken every row whose append had returned before it looked.
TEST(AgentChild, MarkerDrivenTaker) {
  if (!child_spool()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path perch = child_spool();
  const std::int64_t count = std::atoi(std::getenv(ROLE_VAR));
  std::int64_t taken = 0;
  int rounds = 0;
  // Bounds the loop, so that a marker that never appears ends in a failed count below instead of a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (taken < count && std::chrono::steady_clock::now() < deadline) {
    // The count must be read before the marker is looked at. The other way round, an append could
    // finish between the two steps and be counted although the marker was rightly absent a moment
    // earlier, failing the check for no reason.
    const std::int64_t returned = read_count(perch);
    if (!fs::exists(perch / ".has-messages")) {
      // This is the only taker, so its own total says what has left the spool. With 5 rows taken
      // and 6 appends returned, one row is pending and no marker announces it.
      ASSERT_GE(taken, returned) << "a pending row without the marker";
      continue;
    }
    auto rows = take_pending(perch, 3);
    ASSERT_TRUE(rows) << to_string(rows.error());
    taken += static_cast<std::int64_t>(rows->size());
    ++rounds;
  }
  EXPECT_EQ(taken, count);
  std::cout << "rounds " << rounds << "\n" << std::flush;
}

// Both children drain one spool of 600 rows. Their printed ids together must hold each id exactly
// once: a missing id is a lost row, a repeated one was handed out twice.
TEST_F(AgentSpool, TwoTakersInTwoProcessesNeverGetTheSameRow) {
  constexpr int ROWS = 600;
  for (int i = 0; i < ROWS; ++i) append(std::to_string(i));
  auto results =
      run_children({"AgentChild.Taker", "AgentChild.Taker"}, perch().string(), "");
  // A multiset keeps duplicates, which a plain set would hide.
  std::multiset<std::int64_t> ids;
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("taken ")) ids.insert(std::stoll(line.substr(6)));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(ROWS));
  for (std::int64_t id = 1; id <= ROWS; ++id) EXPECT_EQ(ids.count(id), 1u) << "row " << id;
  EXPECT_EQ(query_sql(db(), "SELECT count(*) FROM messages WHERE delivered = 0"), (Rows{{"0"}}));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(AgentSpool, AnAppendDuringATakeNeverLeavesAPendingRowWithoutTheMarker) {
  const int appends = test::ON_WINDOWS ? 500 : 2000;
  // Appending and taking one row leaves a spool that exists, with no marker, before the children
  // start. Neither child counts this row: the appender publishes only its own appends and the
  // taker starts from zero.
  append("first");
  ASSERT_TRUE(take_pending(perch(), 1));
  write_count(perch(), 0);
  auto results = run_children({"AgentChild.Appender", "AgentChild.MarkerDrivenTaker"},
                              perch().string(), std::to_string(appends));
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(count_pending(perch()), 0);
}

// ---------------------------------------------------------------------------
// Registering

// Waits until `path` exists, at most `limit`.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Writes its pid to <dir>/pid, then stays alive until <dir>/release exists.
TEST(AgentChild, StayAlive) {
  if (!child_spool()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path dir = child_spool();
  test::write_all(dir / "pid.tmp", std::to_string(test::own_pid()));
  // The rename makes the file appear complete, so the parent never reads part of a pid.
  fs::rename(dir / "pid.tmp", dir / "pid");
  // The limit ends the child by itself if its parent dies without writing the release file.
  ASSERT_TRUE(wait_for_file(dir / "release", std::chrono::seconds(60)));
}

// Another process, alive while the object lives.
class OtherProcess {
 public:
  // run_process returns only when the child has ended, so it runs on a thread of its own while the
  // constructor waits for the pid file. If none appears in time the pid stays 0, which callers
  // must check. The thread keeps a pointer to this object, so the object must outlive it; the
  // destructor sees to that by joining.
  explicit OtherProcess(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    thread_ = std::thread([this] {
      result_ = test::run_process({test::self_exe().string(), "--gtest_filter=AgentChild.StayAlive"},
                                  {{SPOOL_VAR, dir_.string()}});
    });
    if (wait_for_file(dir_ / "pid")) pid_ = std::stoul(test::read_all(dir_ / "pid"));
  }
  ~OtherProcess() { end(); }
  std::uint32_t pid() const { return pid_; }
  // Ends the process and waits for it; its pid then names no process.
  void end() {
    // Makes a second call harmless, so the destructor may follow an explicit end().
    if (!thread_.joinable()) return;
    test::write_all(dir_ / "release", "");
    thread_.join();
  }

 private:
  fs::path dir_;
  std::thread thread_;
  test::ProcessResult result_;
  std::uint32_t pid_ = 0;
};

class Registering : public ::testing::Test {
 protected:
  fs::path owlery() const { return tmp.path() / "owlery"; }
  void SetUp() override {
    fs::create_directories(owlery());
    // Deleting an unknown agent is enough to create the registry, so that row() and the direct SQL
    // in the tests find their table.
    ASSERT_TRUE(test::ok(delete_agent("none", owlery())));  // makes the table
  }
  Rows row(const std::string& owl) const {
    return query_sql(owlery() / ".registry",
                     "SELECT address, pid, started FROM agents WHERE id = '" + owl + "'");
  }
  // Port 0 lets the system choose a free port. The server is kept in servers_ until the test ends,
  // so the address goes on accepting connections: the system completes them from the backlog
  // without any accept call here.
  std::string listening_address() {
    auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 16);
    EXPECT_TRUE(server);
    servers_.push_back(std::move(*server));
    return *tcp_server_address(*servers_.back());
  }
  // Port 1 lies outside the range port 0 picks from, so no test running
  // beside this one can be listening there, as it could on a free port
  // that was bound and closed again.
  static std::string refusing_address() { return "127.0.0.1:1"; }
  Sandbox tmp;
  std::vector<TcpServer> servers_;
};

// The pid belongs to the child while the listening socket belongs to this test, so the refusal
// rests on two separate facts: the process is alive and the address accepts connections. The row
// must come through the refused attempt unchanged.
TEST_F(Registering, RefusesAnOwlHeldByALiveListeningProcess) {
  OtherProcess holder(tmp.path() / "holder");
  ASSERT_NE(holder.pid(), 0u);
  const std::string held = listening_address();
  ASSERT_TRUE(test::ok(register_agent("owl", held, holder.pid(), "then", owlery())));
  auto r = register_owl("owl", "127.0.0.1:5", test::own_pid(), "now", owlery());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().taken);
  EXPECT_EQ(r.error().holder_pid, holder.pid());
  EXPECT_EQ(r.error().holder_address, held);
  EXPECT_EQ(to_string(r.error()),
            "held by the running process " + std::to_string(holder.pid()) + " at " + held);
  EXPECT_EQ(row("owl"), (Rows{{held, std::to_string(holder.pid()), "then"}}));
}

// Each case breaks one condition for a live holder and expects the new registration to replace the
// row. A row with our own pid is stale even though its address accepts, because the caller itself
// cannot be a rival holder.
TEST_F(Registering, ReplacesStaleRows) {
  OtherProcess live(tmp.path() / "live");
  const std::uint32_t ended = test::ended_process_pid();
  const std::string accepting = listening_address();
  const struct {
    const char* name;
    std::string address;
    // Signed and wide, so that it holds both any 32-bit pid and the -1 of the last case.
    long long pid;
  } cases[] = {
      {"process ended, address still accepts", accepting, ended},
      {"pid reused by a process that does not listen there", refusing_address(), live.pid()},
      {"address that is not numeric", "localhost:80", live.pid()},
      {"our own pid from an earlier life", accepting, test::own_pid()},
      {"no pid at all", accepting, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::exec_sql(owlery() / ".registry", "DELETE FROM agents");
    // Written directly, because a pid of -1 does not fit the unsigned pid that the registering
    // calls are given.
    test::exec_sql(owlery() / ".registry", "INSERT INTO agents VALUES ('owl', '" + c.address +
                                               "', " + std::to_string(c.pid) + ", 'then')");
    auto r = register_owl("owl", "127.0.0.1:7", test::own_pid(), "now", owlery());
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(row("owl"), (Rows{{"127.0.0.1:7", std::to_string(test::own_pid()), "now"}}));
  }
}

// Owl, address and pid must all match before the row is removed. The pid 42 need not name a
// running process, since nothing here asks whether the holder is alive. The last call finds no row
// and reports false, not an error.
TEST_F(Registering, UnregisterRemovesOnlyOurOwnRow) {
  ASSERT_TRUE(register_owl("owl", "127.0.0.1:7", 42, "now", owlery()));
  EXPECT_EQ(unregister_owl("owl", "127.0.0.1:8", 42, owlery()), false) << "another address";
  EXPECT_EQ(unregister_owl("owl", "127.0.0.1:7", 43, owlery()), false) << "another pid";
  EXPECT_EQ(row("owl").size(), 1u);
  EXPECT_EQ(unregister_owl("owl", "127.0.0.1:7", 42, owlery()), true);
  EXPECT_TRUE(row("owl").empty());
  EXPECT_EQ(unregister_owl("owl", "127.0.0.1:7", 42, owlery()), false);
}

constexpr int REGISTER_ROUNDS = 150;

// Registers owl-0, owl-1, ... from a listening socket of its own, prints
// which it won, then stays alive (so that its rows stay live) until both
// registrars are done.
TEST(AgentChild, Registrar) {
  if (!child_spool()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path owlery = child_spool();
  const std::string role = std::getenv(ROLE_VAR);
  // Never accepted: room for every probe of the other registrar.
  auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 4096);
  ASSERT_TRUE(server);
  const std::string address = *tcp_server_address(**server);
  for (int round = 0; round < REGISTER_ROUNDS; ++round) {
    auto r = register_owl("owl-" + std::to_string(round), address, test::own_pid(), role, owlery);
    // Losing a round is an expected result; any other error fails the child.
    ASSERT_TRUE(r || r.error().taken) << to_string(r.error());
    std::cout << (r ? "won " : "lost ") << round << "\n";
  }
  std::cout << std::flush;
  test::write_all(owlery / (role + ".done"), "");
  // Each registrar waits for both files, its own included. If "a" left while "b" was still at
  // round 100, the rows that "a" had won from there on would look stale and "b" could win them a
  // second time.
  ASSERT_TRUE(wait_for_file(owlery / "a.done") && wait_for_file(owlery / "b.done"));
}

TEST_F(Registering, OfTwoProcessesRacingForAnOwlExactlyOneWins) {
  // The threads are started here and not through run_children because the two children need
  // different roles.
  std::vector<test::ProcessResult> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = test::run_process(
          {test::self_exe().string(), "--gtest_filter=AgentChild.Registrar"},
          {{SPOOL_VAR, owlery().string()}, {ROLE_VAR, i == 0 ? "a" : "b"}});
    });
  }
  // Both threads are joined before the first ASSERT, since returning with a joinable std::thread
  // would end the whole program.
  for (auto& t : threads) t.join();
  std::vector<int> wins(REGISTER_ROUNDS, 0);
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("won ")) ++wins[std::stoi(line.substr(4))];
  }
  // No win would mean that both were refused the same owl; two would mean that one replaced the
  // other's live row.
  for (int round = 0; round < REGISTER_ROUNDS; ++round)
    EXPECT_EQ(wins[round], 1) << "owl-" << round;
}

}  // namespace
}  // namespace qel
