// What delivery refuses to share with another local account, and the modes
// of what it creates. The other account is a forked child (other_user.h).

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "other_user.h"
#include "platform/net.h"
#include "qel/clock.h"
#include "qel/delivery.h"
#include "qel/receiver.h"
#include "qel/registry.h"
#include "qel/sender.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "qel/sync_offer.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

class PrivateDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    test::set_env_var("QEL_HOME", home_.path().string());
    owlery_ = home_.path() / "owlery";
  }
  void TearDown() override { ::umask(old_umask_); }

  void register_row(const std::string& id, const std::string& address, std::uint32_t pid) {
    fs::create_directories(owlery_);
    test::exec_sql(owlery_ / ".registry",
                   "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL,"
                   " pid INTEGER NOT NULL, started TEXT NOT NULL);"
                   "INSERT INTO agents VALUES ('" +
                       id + "', '" + address + "', " + std::to_string(pid) + ", 'then');");
  }
  Rows spooled(const fs::path& perch) {
    return test::query_sql(perch / "spool.db", "SELECT from_id, body FROM messages ORDER BY id");
  }

  mode_t old_umask_ = ::umask(022);
  Sandbox home_;
  fs::path owlery_;
};

TEST_F(PrivateDelivery, EverythingMadeIsPrivateUnderUmask022) {
  ASSERT_TRUE(try_deliver_message("owl", "s", "one"));
  ASSERT_TRUE(try_deliver_message("owl-w1", "s", "two"));  // owlery/owl/nested/owl-w1
  const fs::path nested = owlery_ / "owl" / "nested";
  for (const fs::path& dir : {owlery_, owlery_ / "owl", nested, nested / "owl-w1"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  std::vector<fs::path> files;
  for (const fs::path& dir : {owlery_, owlery_ / "owl", nested / "owl-w1"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  // The databases, their journals where they are kept, and the markers.
  EXPECT_THAT(files, testing::Contains(owlery_ / ".registry"));
  EXPECT_THAT(files, testing::Contains(owlery_ / "owl" / ".has-messages"));
  EXPECT_THAT(files, testing::Contains(nested / "owl-w1" / "spool.db"));
  for (const fs::path& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode_of(file), 0600u);
  }
  // A home that QEL_HOME names but does not exist yet is made 0700 too,
  // with every parent qel makes for it.
  test::set_env_var("QEL_HOME", (home_.path() / "a" / "b").string());
  ASSERT_TRUE(try_deliver_message("owl", "s", "three"));
  EXPECT_EQ(mode_of(home_.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(home_.path() / "a" / "b"), 0700u);
}

TEST_F(PrivateDelivery, PerchThatOthersMayChangeIsRefused) {
  const struct {
    const char* target;
    const char* dir;  // below the owlery, made before the delivery
    unsigned uid, gid;
    unsigned mode;
    const char* problem;  // "" for a perch that is accepted
    bool needs_root;
  } cases[] = {
      {"owned", "owned", test::OTHER_UID, test::OTHER_GID, 0700, "owned by another user", true},
      {"open", "open", 0, 0, 0777, "writable by every user", false},
      {"grouped", "grouped", 0, test::OTHER_GID, 0770, "writable by a group that is not", true},
      {"parent-w1", "parent", test::OTHER_UID, test::OTHER_GID, 0755, "owned by another user",
       true},
      {"nest-w1", "nest/nested", 0, 0, 0777, "writable by every user", false},
      {"ours", "ours", 0, 0, 0770, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.needs_root && !test::other_user_unavailable().empty()) continue;
    const fs::path dir = owlery_ / c.dir;
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.needs_root)
      ASSERT_EQ(::chown(dir.c_str(), c.uid, c.gid), 0);
    else
      ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0);
    auto result = try_deliver_message(c.target, "s", "private");
    if (std::string(c.problem).empty()) {
      EXPECT_TRUE(result) << to_string(result.error());
      continue;
    }
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().code, AgentErrorCode::PerchRefused) << to_string(result.error());
    EXPECT_EQ(result.error().path, dir.string());
    EXPECT_THAT(result.error().message, testing::HasSubstr(c.problem));
    EXPECT_THAT(to_string(result.error()),
                testing::StartsWith("perch directory " + dir.string() + " refused"));
    std::vector<std::string> inside;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      inside.push_back(e.path().filename().string());
    EXPECT_THAT(inside, testing::AnyOf(testing::IsEmpty(), testing::ElementsAre("nested")));
  }
}

// The check runs before every held append, not only when the connection
// is opened: a perch that others may change now gets nothing more.
TEST_F(PrivateDelivery, HeldSendsRefuseAPerchOpenedToOthersMeanwhile) {
  Sender held;
  const fs::path perch = owlery_ / "owl";
  ASSERT_TRUE(try_deliver_message(held, "owl", "s", "before", 0));
  ASSERT_EQ(::chmod(perch.c_str(), 0777), 0);
  auto refused = try_deliver_message(held, "owl", "s", "while open", 0);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().code == AgentErrorCode::PerchRefused) << to_string(refused.error());
  EXPECT_EQ(refused.error().path, perch.string());
  ASSERT_EQ(::chmod(perch.c_str(), 0700), 0);
  ASSERT_TRUE(try_deliver_message(held, "owl", "s", "after", 0));
  EXPECT_EQ(spooled(perch), (Rows{{"s", "before"}, {"s", "after"}}));
}

// Between two held sends the spool is removed, or replaced by another
// process's: the second send lands in the file now at the path, and what
// the first one stored is where the first file went.
TEST_F(PrivateDelivery, HeldSendsFollowASpoolRemovedOrReplacedBetweenThem) {
  const fs::path perch = owlery_ / "owl";
  const fs::path spool = perch / "spool.db";
  const fs::path aside = home_.path() / "aside.db";
  const struct {
    const char* what;
    std::function<void()> change;
    Rows now_at_path;
    Rows aside;  // the first file, where it was moved; empty when removed
  } cases[] = {
      {"perch removed", [&] { fs::remove_all(perch); }, {{"s", "second"}}, {}},
      {"spool removed with its WAL and index",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(perch / ("spool.db"s + suffix));
       },
       {{"s", "second"}},
       {}},
      {"spool removed alone", [&] { fs::remove(spool); }, {{"s", "second"}}, {}},
      {"spool moved aside", [&] { fs::rename(spool, aside); }, {{"s", "second"}}, {{"s", "first"}}},
      {"spool replaced by another process's",
       [&] {
         fs::rename(spool, aside);
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(perch / ("spool.db"s + suffix));
         test::exec_sql(spool, std::string(SPOOL_CREATE_TABLE_SQL) +
                                   "; INSERT INTO messages (from_id, body, created_at) VALUES "
                                   "('other', 'theirs', 1)");
       },
       {{"other", "theirs"}, {"s", "second"}},
       {{"s", "first"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(perch);
    fs::remove(aside);
    Sender held;
    ASSERT_TRUE(try_deliver_message(held, "owl", "s", "first", 0));
    c.change();
    auto second = try_deliver_message(held, "owl", "s", "second", 0);
    ASSERT_TRUE(second) << to_string(second.error());
    EXPECT_EQ(spooled(perch), c.now_at_path);
    EXPECT_EQ(second->spool_id, static_cast<std::int64_t>(c.now_at_path.size()));
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
    held = {};  // the first file's connection, if still open, is closed by now
    if (!c.aside.empty()) {
      EXPECT_EQ(test::query_sql(aside, "SELECT from_id, body FROM messages ORDER BY id"), c.aside);
    }
  }
}

// The port of an agent killed without removing its row, taken by another
// user: the sender's message must not reach that user.
TEST_F(PrivateDelivery, ListenerOfAnotherUserOnAStaleRowGetsNothing) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  test::ChildPipe report, go;
  int child = test::fork_as_other_user([&] {
    auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 8);
    if (!server) return 1;
    report.send(*tcp_server_address(**server));
    if (go.receive() != "read") return 2;
    // Whatever connected has been closed by now: read all it sent.
    std::size_t got = 0;
    for (TcpStream taken; (taken = tcp_accept(**server).value_or(nullptr));) {
      char bytes[4096];
      test::wait_until(
          [&] {
            auto n = tcp_receive(*taken, bytes, sizeof bytes);
            if (n && *n) got += **n;
            return !n || (*n && **n == 0);
          },
          std::chrono::seconds(5));
    }
    report.send(std::to_string(got));
    return 0;
  });
  const std::string address = report.receive();
  ASSERT_FALSE(address.empty());
  register_row("owl", address, test::ended_process_pid());
  auto result = try_deliver_message("owl", "s", "for the owner only");
  go.send("read");
  EXPECT_EQ(report.receive(), "0");
  EXPECT_EQ(test::wait_child(child), 0);
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(*result, DeliveryRoute::Spooled);
  EXPECT_EQ(spooled(owlery_ / "owl"), (Rows{{"s", "for the owner only"}}));
  // The row's process is gone, so the row goes, as after a refused
  // connection.
  EXPECT_EQ(test::query_sql(owlery_ / ".registry", "SELECT id FROM agents"), Rows{});
}

// A receiving agent of ours in a process of its own, as `qel listen` runs
// one: a forked child that listens, registers `owl` with its own pid and
// the time, and tells the parent the body of every frame it receives.
class OwnAgent {
 public:
  OwnAgent(const std::string& owl, const fs::path& owlery) {
    fs::create_directories(owlery);
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(serve(owl, owlery));
    address_ = out_.receive();
  }
  ~OwnAgent() { stop(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  const std::string& address() const { return address_; }
  // The body of the next frame it received; "" when none came in time.
  std::string next_body() { return out_.receive(); }
  int stop() {
    if (pid_ <= 0) return exit_code_;
    in_.send("stop");
    exit_code_ = test::wait_child(pid_);
    pid_ = -1;
    return exit_code_;
  }

 private:
  int serve(const std::string& owl, const fs::path& owlery) {
    auto receiver = open_receiver(*parse_socket_address("127.0.0.1:0"));
    if (!receiver) return 1;
    auto address = receiver_address(**receiver);
    if (!address) return 2;
    const std::string started = now_text(std::chrono::system_clock::now());
    if (!register_owl(owl, *address, static_cast<std::uint32_t>(::getpid()), started, owlery))
      return 3;
    out_.send(*address);
    ReceiveHandlers handlers;
    handlers.on_message = [&](const FramedMessage& m, std::optional<std::int64_t>) {
      out_.send(std::string(m.body));
      return true;
    };
    handlers.should_stop = [&] { return in_.receive(std::chrono::milliseconds(10)) == "stop"; };
    return serve_frames(**receiver, {}, handlers) ? 0 : 4;
  }

  test::ChildPipe out_, in_;
  int pid_ = -1;
  int exit_code_ = -1;
  std::string address_;
};

// A row that names an address where another of our agents now listens (the
// registered one crashed, and the other took the freed port), or a pid that
// some later process got: the frame goes to no agent but the registered
// one, and the row goes only with its process.
TEST_F(PrivateDelivery, OnlyTheRegisteredProcessListeningThereGetsTheFrame) {
  OwnAgent a("owl-a", owlery_), b("owl-b", owlery_);
  ASSERT_FALSE(a.address().empty());
  ASSERT_FALSE(b.address().empty());
  const auto a_row = lookup_agent("owl-a", owlery_);
  ASSERT_TRUE(a_row.has_value());
  const std::string ended = std::to_string(test::ended_process_pid());
  const std::string a_pid = std::to_string(a.pid());
  const struct {
    const char* what;
    std::string address, pid, started;
    bool live;  // reaches agent a
    bool row_kept;
  } cases[] = {
      {"the agent's own row", a.address(), a_pid, a_row->started, true, true},
      {"another agent's port, the registered process running", b.address(), a_pid, a_row->started,
       false, true},
      {"another agent's port, the registered process gone", b.address(), ended, a_row->started,
       false, false},
      {"the listener's process started after the row", a.address(), a_pid, "2020-01-01T00:00:00Z",
       false, true},
      {"a start time of another form tells nothing", a.address(), a_pid, "then", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string owl = "owl-" + std::to_string(&c - cases);
    test::exec_sql(owlery_ / ".registry", "INSERT INTO agents VALUES ('" + owl + "', '" +
                                              c.address + "', " + c.pid + ", '" + c.started + "')");
    auto result = try_deliver_message(owl, "s", "for " + owl);
    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_EQ(*result, c.live ? DeliveryRoute::Live : DeliveryRoute::Spooled);
    if (c.live) {
      EXPECT_EQ(a.next_body(), "for " + owl);
      EXPECT_FALSE(fs::exists(owlery_ / owl / "spool.db"));
    } else {
      EXPECT_EQ(spooled(owlery_ / owl), (Rows{{"s", "for " + owl}}));
    }
    EXPECT_EQ(
        test::query_sql(owlery_ / ".registry", "SELECT pid FROM agents WHERE id = '" + owl + "'"),
        c.row_kept ? Rows{{c.pid}} : Rows{});
  }
  // Each agent gets what is sent to it, and had got nothing before.
  for (auto [owl, agent] : {std::pair{"owl-a", &a}, std::pair{"owl-b", &b}}) {
    SCOPED_TRACE(owl);
    auto own = try_deliver_message(owl, "s", std::string("to ") + owl);
    ASSERT_TRUE(own) << to_string(own.error());
    EXPECT_EQ(*own, DeliveryRoute::Live);
    EXPECT_EQ(agent->next_body(), std::string("to ") + owl);
    EXPECT_EQ(agent->stop(), 0);
  }
}

// The same through the held connections of the MCP server.
TEST_F(PrivateDelivery, HeldSendsReachOnlyTheRegisteredProcessToo) {
  OwnAgent b("owl-b", owlery_);
  ASSERT_FALSE(b.address().empty());
  test::exec_sql(owlery_ / ".registry", "INSERT INTO agents VALUES ('owl-a', '" + b.address() +
                                            "', " + std::to_string(test::own_pid()) + ", 'then')");
  Sender held;
  auto result = try_deliver_message(held, "owl-a", "s", "for owl-a", 0);
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(*result, DeliveryRoute::Spooled);
  EXPECT_EQ(spooled(owlery_ / "owl-a"), (Rows{{"s", "for owl-a"}}));
  auto own = try_deliver_message(held, "owl-b", "s", "for owl-b", 0);
  ASSERT_TRUE(own) << to_string(own.error());
  EXPECT_EQ(*own, DeliveryRoute::Live);
  EXPECT_EQ(b.next_body(), "for owl-b");
  EXPECT_EQ(test::query_sql(owlery_ / ".registry", "SELECT id FROM agents ORDER BY id"),
            (Rows{{"owl-a"}, {"owl-b"}}));
}

}  // namespace
}  // namespace qel
