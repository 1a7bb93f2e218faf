// The status as another local account could try to mislead it: POSIX only,
// where the tests can become a second user.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "other_user.h"
#include "platform/net.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "qel/status.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// An agent of ours died; another user took its port. Our pid is alive, the
// address accepts, and still the receiver is stale: nothing of ours listens.
TEST(StatusOtherUser, AListenerOfAnotherUserIsNotALiveReceiver) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  Sandbox tmp;
  const fs::path home = tmp.path() / "home";
  test::set_env_var("QEL_HOME", home.string());
  fs::create_directories(home / "owlery" / "alpha");
  test::ChildPipe pipe, done;
  const int child = test::fork_as_other_user([&] {
    auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 16);
    if (!server) return 1;
    pipe.send(*tcp_server_address(**server));
    return done.receive() == "end" ? 0 : 2;
  });
  const std::string address = pipe.receive();
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(test::ok(register_agent("alpha", address, test::own_pid(), "t", home / "owlery")));

  HomeStatus status = home_status();
  done.send("end");
  EXPECT_EQ(test::wait_child(child), 0);
  ASSERT_EQ(status.owls.size(), 1u);
  EXPECT_EQ(status.owls[0].address, address);
  EXPECT_EQ(status.owls[0].receiver, ReceiverState::Stale);
}

// A perch of another account's beside one of ours: its spool.db links to a
// database of root's. The status reads our owl's spool and not that one:
// the perch is refused before anything in it is opened, and the database
// it links to keeps its bytes and gains no -wal or -shm.
TEST(StatusOtherUser, APerchOfAnotherAccountsIsRefusedBeforeItsSpoolIsRead) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  Sandbox tmp;
  Sandbox elsewhere;
  const fs::path home = tmp.path() / "home";
  test::set_env_var("QEL_HOME", home.string());
  ASSERT_TRUE(test::ok(enqueue_message(home / "owlery" / "ours", "s", "kept")));
  const fs::path db = elsewhere.path() / "root.db";
  test::exec_sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE messages(x)");
  const std::string bytes = test::read_all(db);
  const fs::path theirs = home / "owlery" / "theirs";
  fs::create_directories(theirs);
  fs::create_symlink(db, theirs / "spool.db");
  ASSERT_EQ(::lchown((theirs / "spool.db").c_str(), test::OTHER_UID, test::OTHER_GID), 0);
  ASSERT_EQ(::chown(theirs.c_str(), test::OTHER_UID, test::OTHER_GID), 0);

  HomeStatus status = home_status();
  ASSERT_EQ(status.owls.size(), 2u);
  EXPECT_EQ(status.owls[0].id, "ours");
  EXPECT_EQ(status.owls[0].pending, 1);
  EXPECT_FALSE(status.owls[0].spool_error);
  EXPECT_EQ(status.owls[1].id, "theirs");
  ASSERT_TRUE(status.owls[1].spool_error);
  EXPECT_EQ(status.owls[1].spool_error->message.rfind("Refusing the perch " + theirs.string(), 0),
            0u)
      << status.owls[1].spool_error->message;
  EXPECT_TRUE(test::read_all(db) == bytes) << "root.db changed";
  EXPECT_EQ(test::entries(elsewhere.path()), (std::vector<std::string>{"root.db"}));
}

// A perch that is the user's own link into a directory another account
// may change: what lies there can be swapped after any look, so it is
// refused as the way to it is.
TEST(StatusOtherUser, APerchLinkedIntoAnotherAccountsDirectoryIsRefused) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  Sandbox tmp;
  Sandbox elsewhere;
  const fs::path home = tmp.path() / "home";
  test::set_env_var("QEL_HOME", home.string());
  ASSERT_TRUE(test::ok(enqueue_message(home / "owlery" / "ours", "s", "kept")));
  const fs::path shared = elsewhere.path() / "shared";
  ASSERT_TRUE(test::ok(enqueue_message(shared / "away", "s", "planted")));
  ASSERT_EQ(::chown(shared.c_str(), test::OTHER_UID, test::OTHER_GID), 0);
  fs::create_directory_symlink(shared / "away", home / "owlery" / "linked");

  HomeStatus status = home_status();
  ASSERT_EQ(status.owls.size(), 2u);
  EXPECT_EQ(status.owls[0].id, "linked");
  ASSERT_TRUE(status.owls[0].spool_error);
  EXPECT_EQ(status.owls[0].spool_error->message.rfind("Refusing the perch ", 0), 0u)
      << status.owls[0].spool_error->message;
  EXPECT_EQ(status.owls[0].pending, 0);
  EXPECT_EQ(status.owls[1].id, "ours");
  EXPECT_EQ(status.owls[1].pending, 1);
  EXPECT_FALSE(status.owls[1].spool_error);
}

// Each directory from the owlery down to a perch is judged by one look
// through the owlery held: a link of the user's is walked to its end, a
// directory every user may write is refused, and a "nested" that is no
// directory holds no perch.
TEST(StatusLook, JudgesEachDirectoryOnTheWayToAPerch) {
  struct Owl {
    std::string id;
    std::int64_t pending;
    bool refused;
  };
  const struct {
    const char* name;
    std::function<void(const fs::path& owlery, const fs::path& elsewhere)> set_up;
    std::vector<Owl> owls;
  } cases[] = {
      {"a perch every user may write",
       [](const fs::path& o, const fs::path&) { ::chmod((o / "p").c_str(), 0777); },
       {{"p", 0, true}}},
      {"a perch that is the user's link to a directory of the user's",
       [](const fs::path& o, const fs::path& e) {
         fs::rename(o / "p", e / "p");
         fs::create_directory_symlink(e / "p", o / "p");
       },
       {{"p", 1, false}}},
      {"a nested that is a file",
       [](const fs::path& o, const fs::path&) { test::write_all(o / "p" / "nested", ""); },
       {{"p", 1, false}}},
      {"a nested that is the user's link to a directory of the user's",
       [](const fs::path& o, const fs::path& e) {
         ASSERT_TRUE(test::ok(enqueue_message(e / "n" / "c", "s", "one")));
         fs::create_directory_symlink(e / "n", o / "p" / "nested");
       },
       {{"p", 1, false}, {"c", 1, false}}},
      {"a nested perch every user may write",
       [](const fs::path& o, const fs::path&) {
         ASSERT_TRUE(test::ok(enqueue_message(o / "p" / "nested" / "c", "s", "one")));
         ::chmod((o / "p" / "nested" / "c").c_str(), 0777);
       },
       {{"p", 1, false}, {"c", 0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox tmp;
    Sandbox elsewhere;
    const fs::path owlery = tmp.path() / "home" / "owlery";
    test::set_env_var("QEL_HOME", (tmp.path() / "home").string());
    ASSERT_TRUE(test::ok(enqueue_message(owlery / "p", "s", "one")));
    c.set_up(owlery, elsewhere.path());
    HomeStatus status = home_status();
    ASSERT_EQ(status.owls.size(), c.owls.size());
    for (std::size_t i = 0; i < c.owls.size(); ++i) {
      const OwlStatus& owl = status.owls[i];
      EXPECT_EQ(owl.id, c.owls[i].id);
      EXPECT_EQ(owl.pending, c.owls[i].pending) << owl.id;
      EXPECT_EQ(owl.spool_error.has_value(), c.owls[i].refused) << owl.id;
      if (c.owls[i].refused && owl.spool_error) {
        EXPECT_EQ(owl.spool_error->message.rfind("Refusing the perch ", 0), 0u)
            << owl.spool_error->message;
      }
    }
  }
}

}  // namespace
}  // namespace qel
