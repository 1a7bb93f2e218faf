/*
 * Builds small homes on disk in a sandbox, takes one home_status() of each and checks the report
 * field by field. The fixture points QEL_HOME at the sandbox, and that variable is how
 * home_status(), which takes no argument, finds the home under test. Perches, spool rows and
 * registrations must therefore all be in place before the call, since the result is a snapshot.
 * The listing merges what is on disk with what is registered, so an owl may appear from either
 * side alone.
 */
#include "qel/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "loopback.h"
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
  // Of these four rows, id 2 is delivered and id 3 expires at 5 + 1 = 6, leaving ids 1 and 4,
  // hence pending 2. Row 3 is older than row 1, so an oldest time of 1000 rather than 5 shows that
  // expired rows are left out of the age as well as the count.
  spool_rows(live, {"old", "delivered", "expired", "new"});
  test::exec_sql(live / "spool.db", "UPDATE messages SET created_at = 1000 WHERE id = 1");
  test::exec_sql(live / "spool.db", "UPDATE messages SET delivered = 1 WHERE id = 2");
  test::exec_sql(live / "spool.db", "UPDATE messages SET ttl_seconds = 1 WHERE id = 3");
  test::exec_sql(live / "spool.db", "UPDATE messages SET created_at = 5 WHERE id = 3");
  // A bare directory without a spool still counts as a perch, with nothing pending and no oldest
  // time.
  fs::create_directories(nested);
  spool_rows(stale, {"waiting"});
  // Held in a local through the test, because alpha is live only while its address accepts.
  test::Endpoint listening = test::listener();
  ASSERT_TRUE(test::ok(register_agent("alpha", listening.address, test::own_pid(), "t", owlery())));
  ASSERT_TRUE(test::ok(
      register_agent("beta", "127.0.0.1:1", test::ended_process_pid(), "t", owlery())));
  // The pid is our own and alive, so only the refusing address can make this one stale.
  ASSERT_TRUE(test::ok(register_agent("gamma-ostrel", test::refusing_port().address,
                                      test::own_pid(), "t", owlery())));
  // Taken after all the setup and just before the look, so that any difference at the end comes
  // from home_status().
  const std::set<std::string> before = tree(home());

  HomeStatus status = home_status();
  EXPECT_TRUE(status.home_exists);
  EXPECT_FALSE(status.registry_error);
  EXPECT_FALSE(status.owlery_error);
  // Three perches from disk plus gamma-ostrel, known only from the registry. An ASSERT, since the
  // indexing below needs all four.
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
  // With no directory to go by, the parent comes from the id, the part before the hyphen, and the
  // perch is the path where it would be nested.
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

TEST(ReceiverStateName, NamesEachState) {
  EXPECT_EQ(receiver_state_name(ReceiverState::None), "none");
  EXPECT_EQ(receiver_state_name(ReceiverState::Live), "live");
  EXPECT_EQ(receiver_state_name(ReceiverState::Stale), "stale");
}

}  // namespace
}  // namespace qel
