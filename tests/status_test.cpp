#include "qel/status.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "common/db.h"
#include "fixtures.h"
#include "loopback.h"
#include "qel/owlery.h"
#include "qel/registry.h"
#include "qel/spool.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// Every path under `dir` with its size, so that a look that wrote anything
// (a file, a directory, a byte) shows. A reader of a WAL database may add
// its -wal and -shm files, as every SQLite reader does; those are left out.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> paths;
  // Iterating a missing directory would throw, so a home that was never created yields an empty
  // set.
  if (!fs::exists(dir)) return paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string line = entry.path().string();
    if (line.ends_with("-wal") || line.ends_with("-shm")) continue;
    // The size is part of the string, so a file growing from 10 to 11 bytes makes two sets differ
    // even though its path is the same.
    if (entry.is_regular_file()) line += " " + std::to_string(entry.file_size());
    paths.insert(line);
  }
  return paths;
}

class Status : public ::testing::Test {
 protected:
  // Only the variable is set; the directory is not created, which the test of a missing home
  // relies on.
  void SetUp() override { test::set_env_var("QEL_HOME", home().string()); }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path owlery() const { return home() / "owlery"; }
  // Rows get ids 1, 2, 3 and so on in the order of `bodies`, and tests address them by those ids.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void spool_rows(const fs::path& perch, const std::vector<std::string>& bodies) {
    for (const std::string& body : bodies) ASSERT_TRUE(test::ok(enqueue_message(perch, "s", body)));
  }
  Sandbox tmp;
};

TEST_F(Status, OfAHomeThatDoesNotExistIsEmptyAndCreatesNothing) {
  HomeStatus status = home_status();
  EXPECT_EQ(status.home, home());
  EXPECT_EQ(status.owlery, owlery());
  EXPECT_FALSE(status.home_exists);
  EXPECT_TRUE(status.owls.empty());
  EXPECT_EQ(status.sync, SyncSettings{});
  // A missing registry or owlery counts as empty, not as an error.
  EXPECT_FALSE(status.registry_error);
  EXPECT_FALSE(status.owlery_error);
  EXPECT_FALSE(fs::exists(home()));
}

// The three receivers a user meets: one listening, one whose process is
// gone, one registered without ever having had a perch; and a nested perch
// under the live one.
TEST_F(Status, ShowsEachPerchWithItsPendingRowsAndItsReceiver) {
  const fs::path live = owlery() / "alpha";
  const fs::path nested = live / "nested" / "alpha-w1";
  const fs::path stale = owlery() / "beta";
  spool_rows(live, {"old", "delivered", "expired", "new"});
  test::exec_sql(live / "spool.db", "UPDATE messages SET created_at = 1000 WHERE id = 1");
  test::exec_sql(live / "spool.db", "UPDATE messages SET delivered = 1 WHERE id = 2");
  test::exec_sql(live / "spool.db", "UPDATE messages SET ttl_seconds = 1 WHERE id = 3");
  test::exec_sql(live / "spool.db", "UPDATE messages SET created_at = 5 WHERE id = 3");
  fs::create_directories(nested);
  spool_rows(stale, {"waiting"});
  test::Endpoint listening = test::listener();
  ASSERT_TRUE(test::ok(register_agent("alpha", listening.address, test::own_pid(), "t", owlery())));
  ASSERT_TRUE(
      test::ok(register_agent("beta", "127.0.0.1:1", test::ended_process_pid(), "t", owlery())));
  ASSERT_TRUE(test::ok(register_agent("gamma-ostrel", test::refusing_port().address,
                                      test::own_pid(), "t", owlery())));
  const std::set<std::string> before = tree(home());

  HomeStatus status = home_status();
  EXPECT_TRUE(status.home_exists);
  EXPECT_FALSE(status.registry_error);
  EXPECT_FALSE(status.owlery_error);
  ASSERT_EQ(status.owls.size(), 4u);

  const OwlStatus& alpha = status.owls[0];
  EXPECT_EQ(alpha.id, "alpha");
  EXPECT_EQ(alpha.parent, "");
  EXPECT_EQ(alpha.perch, live);
  EXPECT_TRUE(alpha.has_perch);
  EXPECT_EQ(alpha.pending, 2);
  EXPECT_EQ(alpha.oldest_pending_at, 1000);
  EXPECT_FALSE(alpha.spool_error);
  EXPECT_EQ(alpha.receiver, ReceiverState::Live);
  EXPECT_EQ(alpha.address, listening.address);
  EXPECT_EQ(alpha.pid, test::own_pid());

  const OwlStatus& child = status.owls[1];
  EXPECT_EQ(child.id, "alpha-w1");
  EXPECT_EQ(child.parent, "alpha");
  EXPECT_EQ(child.perch, nested);
  EXPECT_EQ(child.pending, 0);
  EXPECT_FALSE(child.oldest_pending_at);
  EXPECT_EQ(child.receiver, ReceiverState::None);

  const OwlStatus& beta = status.owls[2];
  EXPECT_EQ(beta.id, "beta");
  EXPECT_EQ(beta.pending, 1);
  EXPECT_EQ(beta.receiver, ReceiverState::Stale);
  EXPECT_EQ(beta.address, "127.0.0.1:1");

  const OwlStatus& gamma = status.owls[3];
  EXPECT_EQ(gamma.id, "gamma-ostrel");
  EXPECT_EQ(gamma.parent, "gamma");
  EXPECT_FALSE(gamma.has_perch);
  EXPECT_EQ(gamma.perch, owlery() / "gamma" / "nested" / "gamma-ostrel");
  EXPECT_EQ(gamma.receiver, ReceiverState::Stale) << "alive, but its address refuses";

  EXPECT_GE(status.now, alpha.oldest_pending_at.value());
  EXPECT_EQ(tree(home()), before) << "looking writes nothing";
}

TEST_F(Status, ReadsTheSyncStateAndKeepsGoingPastAnUnreadableSpool) {
  SyncSettings declined;
  declined.state = SyncState::Declined;
  ASSERT_TRUE(test::ok(save_sync_settings(declined)));
  fs::create_directories(owlery() / "broken");
  // These bytes lack the SQLite header, so reading fails with code 26, SQLITE_NOTADB. The error
  // stays with this owl, and "fine" is still counted.
  test::write_all(owlery() / "broken" / "spool.db", std::string(4096, 'x'));
  spool_rows(owlery() / "fine", {"one"});
  // Only directories are perches, so this file adds no third owl.
  test::write_all(owlery() / "not-a-perch", "a file beside the perches");
  test::write_all(owlery() / ".registry", "");  // an empty database: no table yet

  HomeStatus status = home_status();
  EXPECT_EQ(status.sync.state, SyncState::Declined);
  EXPECT_FALSE(status.registry_error);
  ASSERT_EQ(status.owls.size(), 2u);
  EXPECT_EQ(status.owls[0].id, "broken");
  // Must stop the test when empty, as the next line dereferences it.
  ASSERT_TRUE(status.owls[0].spool_error);
  EXPECT_EQ(status.owls[0].spool_error->code, 26) << to_string(*status.owls[0].spool_error);
  EXPECT_EQ(status.owls[1].id, "fine");
  EXPECT_EQ(status.owls[1].pending, 1);
}

TEST_F(Status, ANestedPerchWhoseParentHasNoPerchOfItsOwnStillFollowsItsParentsName) {
  fs::create_directories(owlery() / "a");
  // Creating the nested path also creates "b" itself, so "b" is listed too, directly before its
  // child.
  fs::create_directories(owlery() / "b" / "nested" / "b-w2");
  fs::create_directories(owlery() / "c");
  HomeStatus status = home_status();
  std::vector<std::string> order;
  // A top-level owl has an empty parent and so starts with a slash: "/b" against "b/b-w2".
  for (const OwlStatus& owl : status.owls) order.push_back(owl.parent + "/" + owl.id);
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "b/b-w2", "/c"}));
}

// Spools of every layout a home may hold, each with a delivered row (id
// 1), an expired one (2) and two that wait (3 and 4): what a layout lacks
// reads as 0, so a spool without delivered counts its delivered row and
// one without ttl_seconds its expired row. Made with plain SQLite, so in
// the rollback journal's mode, as other tools leave them.
struct LayoutCase {
  const char* owl;
  const char* create;  // empty for an empty file
  std::int64_t pending;
  std::optional<std::int64_t> oldest;
};

constexpr const char* FOUR_ROWS =
    "INSERT INTO messages (id, from_id, body, created_at) VALUES "
    "(1, 's', 'a', 100), (2, 's', 'b', 5), (3, 's', 'c', 300), (4, 's', 'd', 400);";

const LayoutCase LAYOUTS[] = {
    {"today",
     "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
     "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
     "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);",
     2, 300},
    {"without-ttl",
     "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
     "body TEXT NOT NULL, created_at INTEGER NOT NULL, delivered INTEGER NOT NULL DEFAULT 0, "
     "deferred INTEGER NOT NULL DEFAULT 0);",
     3, 5},
    {"without-flags",
     "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
     "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);",
     3, 100},
    {"without-table", "CREATE TABLE other (x);", 0, std::nullopt},
    {"empty-file", "", 0, std::nullopt},
};

TEST_F(Status, CountsSpoolsOfEveryLayout) {
  for (const LayoutCase& c : LAYOUTS) {
    const fs::path db = owlery() / c.owl / "spool.db";
    fs::create_directories(db.parent_path());
    test::write_all(db, "");
    if (*c.create == 0) continue;
    test::exec_sql(db, c.create);
    if (std::string(c.create).find("messages") == std::string::npos) continue;
    test::exec_sql(db, FOUR_ROWS);
    const bool ttl = std::string(c.create).find("ttl_seconds") != std::string::npos;
    const bool flags = std::string(c.create).find("delivered") != std::string::npos;
    if (ttl) test::exec_sql(db, "UPDATE messages SET ttl_seconds = 1 WHERE id = 2");
    if (flags) test::exec_sql(db, "UPDATE messages SET delivered = 1 WHERE id = 1");
  }
  HomeStatus status = home_status();
  std::map<std::string, const OwlStatus*> by_id;
  for (const OwlStatus& owl : status.owls) by_id[owl.id] = &owl;
  for (const LayoutCase& c : LAYOUTS) {
    SCOPED_TRACE(c.owl);
    ASSERT_TRUE(by_id.contains(c.owl));
    const OwlStatus& owl = *by_id[c.owl];
    ASSERT_FALSE(owl.spool_error) << to_string(*owl.spool_error);
    EXPECT_EQ(owl.pending, c.pending);
    EXPECT_EQ(owl.oldest_pending_at, c.oldest);
  }
}

// Enough owls for their spools to be read on several threads: each owl
// keeps its own count, in order.
TEST_F(Status, ReadsTheSpoolsOfManyOwlsEachAsItsOwn) {
  constexpr int OWLS = 70;
  for (int i = 0; i < OWLS; ++i) {
    const std::string id = "owl-" + std::to_string(100 + i);
    spool_rows(owlery() / id, std::vector<std::string>(static_cast<std::size_t>(i % 3), "m"));
    if (i % 3 == 0) fs::create_directories(owlery() / id);
  }
  HomeStatus status = home_status();
  ASSERT_EQ(status.owls.size(), static_cast<std::size_t>(OWLS));
  for (int i = 0; i < OWLS; ++i) {
    const OwlStatus& owl = status.owls[static_cast<std::size_t>(i)];
    EXPECT_EQ(owl.id, "owl-" + std::to_string(100 + i));
    EXPECT_FALSE(owl.spool_error);
    EXPECT_EQ(owl.pending, i % 3) << owl.id;
    EXPECT_EQ(owl.oldest_pending_at.has_value(), i % 3 != 0) << owl.id;
  }
}

// A read that fails as the read-only index makes a read fail runs once
// more on a connection that may write the index; any other failure is the
// read's own and stands.
struct RetryCase {
  const char* name;
  int first_failure;       // extended result code
  std::vector<bool> runs;  // whether each run had the -shm read-only
};

const RetryCase RETRIES[] = {
    {"no read mark to take", SQLITE_READONLY_CANTINIT, {true, false}},
    {"the index being rebuilt", SQLITE_READONLY_RECOVERY, {true, false}},
    {"no -shm", SQLITE_CANTOPEN, {true, false}},
    {"busy", SQLITE_BUSY, {true}},
    {"corrupt", SQLITE_CORRUPT, {true}},
};

TEST_F(Status, ASpoolReadThatNeedsTheIndexWrittenRunsAgainOnAPlainReader) {
  spool_rows(owlery() / "a", {"one"});
  for (const RetryCase& c : RETRIES) {
    SCOPED_TRACE(c.name);
    std::vector<bool> runs;
    auto read = read_database(owlery() / "a" / "spool.db", [&](sqlite3* db) {
      runs.push_back(sqlite3_uri_boolean(sqlite3_db_filename(db, "main"), "readonly_shm", 0));
      if (runs.size() > 1) return std::expected<void, DbError>();
      return std::expected<void, DbError>(std::unexpected(
          DbError{c.first_failure & 0xff, c.first_failure, "as a read may fail", {}}));
    });
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(read.has_value(), c.runs.size() == 2);
  }
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().string()] = test::read_all(entry.path());
  return files;
}

// The perch of `owl` in the home of QEL_HOME, for the children.
fs::path perch_of(const std::string& owl) { return owlery_dir() / owl; }

// How many appends of the child writing to `owl` have returned: one byte a
// return, in a file beside the owlery.
fs::path returns_file(const std::string& owl) { return qel_home_path() / (owl + ".returned"); }
std::int64_t returned(const std::string& owl) {
  std::error_code ec;
  const auto size = fs::file_size(returns_file(owl), ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// The children of the tests below, started as this program again; they
// meet the parent only in the files of the home.
//   "fresh N": appends N rows to the owl "fresh", each through a connection
//     of its own, as qel send does.
//   "held N": appends N rows to the owl "held" through one connection kept
//     open, as a server keeps its spools.
//   "hold N": appends N rows to the owl "hold" through one connection, then
//     keeps it open, idle, until the file "hold.done" is in the home.
int run_role(const std::string& role) {
  std::istringstream words(role);
  std::string kind;
  std::int64_t count = 0;
  words >> kind >> count;
  const fs::path perch = perch_of(kind);
  if (kind == "fresh") {
    for (std::int64_t i = 0; i < count; ++i) {
      if (!enqueue_message(perch, "w", std::to_string(i))) return 2;
      std::ofstream(returns_file(kind), std::ios::binary | std::ios::app) << '.';
    }
    return 0;
  }
  auto spool = hold_spool(perch, SpoolUse::Appends);
  if (!spool) return 3;
  for (std::int64_t i = 0; i < count; ++i) {
    if (!append_message(*spool, "w", std::to_string(i), 0)) return 4;
    std::ofstream(returns_file(kind), std::ios::binary | std::ios::app) << '.';
  }
  if (kind == "hold" && !test::wait_until([] { return fs::exists(qel_home_path() / "hold.done"); },
                                          std::chrono::seconds(60)))
    return 5;
  return 0;
}

TEST(StatusRole, Run) {
  std::optional<std::string> role = test::current_role();
  if (!role) GTEST_SKIP() << "runs only as a child of another test";
  test::finish_role(run_role(*role));
}

// Two writers append while status looks again and again: one with no
// connection left open between its appends, so that the spool is read with
// no writer's index to use, and one that keeps its connection, so that it
// is read through the writer's index. Every count is one the spool really
// held: no fewer than the appends that had returned before the look, no
// more than had begun by its end, never fewer than the look before saw.
TEST_F(Status, CountsExactlyWhileWritersAppend) {
  constexpr std::int64_t ROWS = 300;
  const std::vector<std::string> owls = {"fresh", "held"};
  fs::create_directories(owlery());
  std::vector<Child> children;
  for (const std::string& owl : owls)
    children.push_back(test::start_role("StatusRole.Run", owl + " " + std::to_string(ROWS)));
  std::map<std::string, std::int64_t> last, midway;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::map<std::string, std::int64_t> before;
    for (const std::string& owl : owls) before[owl] = returned(owl);
    HomeStatus status = home_status();
    done = true;
    for (const OwlStatus& owl : status.owls) {
      SCOPED_TRACE(owl.id);
      ASSERT_FALSE(owl.spool_error) << to_string(*owl.spool_error);
      ASSERT_GE(owl.pending, before[owl.id]);
      ASSERT_LE(owl.pending, returned(owl.id) + 1) << "one append may have committed unreturned";
      ASSERT_GE(owl.pending, last[owl.id]);
      ASSERT_EQ(owl.oldest_pending_at.has_value(), owl.pending > 0);
      last[owl.id] = owl.pending;
      if (owl.pending > 0 && owl.pending < ROWS) ++midway[owl.id];
    }
    for (const std::string& owl : owls) done = done && last[owl] == ROWS;
  }
  std::vector<int> codes = test::wait_all(children, std::chrono::seconds(30));
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  for (const std::string& owl : owls) {
    EXPECT_EQ(last[owl], ROWS) << owl;
    EXPECT_GT(midway[owl], 0) << owl << ": no look fell while its rows were being written";
  }
}

// Looking changes no byte of any file of a spool, its -wal and -shm
// included: of a spool its senders have closed, of one whose WAL still
// holds rows with no connection open (its last one left without folding
// them back), and of one that another process holds open, idle. Neither
// does reading a spool's rows, count or last id, as an agent host does.
TEST_F(Status, LeavesEveryByteOfEverySpoolAsItWas) {
  spool_rows(owlery() / "closed", {"one", "two"});
  {
    auto db = open_spool(owlery() / "unfolded");
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
              SQLITE_OK);
    for (const char* body : {"one", "two", "three"})
      ASSERT_EQ(sqlite3_exec(db->get(),
                             ("INSERT INTO messages (from_id, body, created_at) VALUES ('s', '" +
                              std::string(body) + "', CAST(strftime('%s', 'now') AS INTEGER))")
                                 .c_str(),
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
  }
  ASSERT_GT(fs::file_size(owlery() / "unfolded" / "spool.db-wal"), 0u);
  std::vector<Child> holder;
  holder.push_back(test::start_role("StatusRole.Run", "hold 4"));
  ASSERT_TRUE(test::wait_until([] { return returned("hold") == 4; }, std::chrono::seconds(60)));
  for (const char* owl : {"closed", "unfolded", "hold"}) {
    for (const char* file : {"spool.db", "spool.db-wal", "spool.db-shm"})
      ASSERT_TRUE(fs::exists(owlery() / owl / file)) << owl << " " << file;
  }
  const auto before = contents(home());

  HomeStatus status = home_status();
  for (const char* owl : {"closed", "unfolded", "hold"}) {
    const fs::path perch = owlery() / owl;
    EXPECT_EQ(read_spool(perch).value_or(std::vector<SpooledMessage>{}).size(),
              static_cast<std::size_t>(count_pending(perch).value_or(-1)))
        << owl;
    EXPECT_GT(last_spool_id(perch).value_or(0), 0) << owl;
  }
  const auto after = contents(home());
  test::write_all(home() / "hold.done", "");
  EXPECT_EQ(test::wait_all(holder, std::chrono::seconds(30)), std::vector<int>{0});

  std::map<std::string, std::int64_t> pending;
  for (const OwlStatus& owl : status.owls) {
    EXPECT_FALSE(owl.spool_error) << owl.id << ": " << to_string(*owl.spool_error);
    pending[owl.id] = owl.pending;
  }
  EXPECT_EQ(pending,
            (std::map<std::string, std::int64_t>{{"closed", 2}, {"hold", 4}, {"unfolded", 3}}));
  for (const auto& [path, bytes] : before) {
    ASSERT_TRUE(after.contains(path)) << path;
    EXPECT_TRUE(after.at(path) == bytes) << path << " changed";
  }
  EXPECT_EQ(after.size(), before.size());
}

TEST(ReceiverStateName, NamesEachState) {
  EXPECT_EQ(receiver_state_name(ReceiverState::None), "none");
  EXPECT_EQ(receiver_state_name(ReceiverState::Live), "live");
  EXPECT_EQ(receiver_state_name(ReceiverState::Stale), "stale");
}

}  // namespace
}  // namespace qel
