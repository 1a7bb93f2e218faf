/*
 * Exercises the agent registry, a SQLite table in the file .registry inside an owlery directory,
 * both through calls that take the directory and through a held connection. The tests plant rows
 * with raw SQL or the registering functions, call the lookup, delete, register and list functions,
 * then read the table back with separate SQL queries. Tests of who holds an owl need real
 * processes, so the test binary starts itself again with a filter that picks a RegistryChild test,
 * and parent and child signal each other through files. Those child tests skip unless an
 * environment variable names their directory.
 */
#include "qel/registry.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "common/db.h"
#include "common/registry.h"
#include "platform/net.h"
#include "qel/socket_address.h"
#include "test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::exec_sql;
using test::query_sql;
using Rows = std::vector<std::vector<std::string>>;

// SQLite drops "IF NOT EXISTS" from what it keeps in sqlite_master.
constexpr const char* STORED_AGENTS_SQL =
    "CREATE TABLE agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// An owlery with a registry holding one row for "owl" whose address and pid
// are the given SQL literals.
struct Owlery {
  // The table is made with the library's own statement, so planted rows meet the same column
  // affinities and NOT NULL rules as registered ones.
  Owlery() { exec_sql(registry(), REGISTRY_CREATE_TABLE_SQL); }
  fs::path registry() const { return tmp.path() / ".registry"; }
  // address_sql and pid_sql are pasted in as SQL, so a caller quotes text itself and can also
  // store blobs, fractions or negative numbers that register_agent's parameters could not carry.
  // The id is put between quotes here and must hold no quote of its own.
  void add(const std::string& id, const std::string& address_sql, const std::string& pid_sql) {
    exec_sql(registry(), "INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', " +
                             address_sql + ", " + pid_sql + ", '2024-05-01T10:00:00Z')");
  }
  const fs::path& dir() const { return tmp.path(); }
  Sandbox tmp;
};

TEST(Registry, FirstCallCreatesTheRegistryWithAnEmptyTable) {
  using Call = void (*)(const fs::path&);
  // Each entry is tried as the very first access to a fresh directory. The lambdas capture
  // nothing, which lets them convert to the plain function pointer type.
  const Call calls[] = {
      [](const fs::path& o) { EXPECT_EQ(lookup_agent_address("owl", o), std::nullopt); },
      [](const fs::path& o) { EXPECT_EQ(lookup_agent_pid("owl", o), std::nullopt); },
      [](const fs::path& o) { EXPECT_TRUE(test::ok(delete_agent("owl", o))); },
  };
  // A registry file without the table (here another table alone) is made
  // whole by the first call too, lookups included.
  for (bool file_without_table : {false, true}) {
    for (Call call : calls) {
      SCOPED_TRACE(file_without_table);
      Sandbox tmp;
      fs::path db = tmp.path() / ".registry";
      if (file_without_table) exec_sql(db, "CREATE TABLE other (x)");
      call(tmp.path());
      ASSERT_TRUE(fs::is_regular_file(db));
      // SQLite keeps the text of the CREATE statement, so this comparison also covers its line
      // breaks and indentation.
      EXPECT_EQ(query_sql(db, "SELECT sql FROM sqlite_master WHERE name='agents'"),
                (Rows{{STORED_AGENTS_SQL}}));
      EXPECT_EQ(query_sql(db, "SELECT count(*) FROM agents"), (Rows{{"0"}}));
      // WAL mode is recorded in the database file itself, so a different connection sees it here
      // after the first call has closed its own.
      EXPECT_EQ(query_sql(db, "PRAGMA journal_mode"), (Rows{{"wal"}}));
    }
  }
}

// "CREATE TABLE " is 13 characters long, so substr(13) starts at "agents (" and the two texts may
// differ only in IF NOT EXISTS.
TEST(Registry, CreateTableTextIsExact) {
  EXPECT_EQ(std::string(REGISTRY_CREATE_TABLE_SQL),
            "CREATE TABLE IF NOT EXISTS " + std::string(STORED_AGENTS_SQL).substr(13));
}

// Lookups turn a failed open into "no such agent", while delete and register report the error.
// None of them may create the owlery directory.
TEST(Registry, MissingOwleryFailsAndCreatesNothing) {
  Sandbox tmp;
  fs::path owlery = tmp.path() / "owlery";
  EXPECT_EQ(lookup_agent_address("owl", owlery), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("owl", owlery), std::nullopt);

  auto deleted = delete_agent("owl", owlery);
  ASSERT_FALSE(deleted);
  // Both the code and the message are fixed: SQLite's own text followed by the full path of the
  // registry file.
  EXPECT_EQ(deleted.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(deleted.error().message,
            "unable to open database file: " + (owlery / ".registry").string());
  EXPECT_FALSE(register_agent("owl", "127.0.0.1:1", 1, "t", owlery));

  EXPECT_FALSE(fs::exists(owlery));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Registry, PidMustBeAnUnsigned32BitInteger) {
  struct Case {
    const char* stored;
    std::optional<std::uint32_t> expected;
  };
  // The range must be checked on the 64-bit value before narrowing: cut to 32 bits, 4294967296
  // would read as pid 0 and -1 as 4294967295. Text that is no number, a fraction and a blob keep
  // their own storage class in an INTEGER column, so they count as no pid.
  const Case cases[] = {
      {"0", 0u},
      {"4242", 4242u},
      {"4294967295", 4294967295u},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"'1234'", 1234u},  // INTEGER affinity stores well-formed numeric text as an integer
      {"'12x'", std::nullopt},
      {"12.5", std::nullopt},
      {"X'01'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Owlery owlery;
    owlery.add("owl", "'127.0.0.1:1'", c.stored);
    EXPECT_EQ(lookup_agent_pid("owl", owlery.dir()), c.expected);
    // A new handle for each case, so the overload that takes a handle also starts unconnected and
    // must give the same answer as the one that opens by path.
    Registry held;
    EXPECT_EQ(lookup_agent_pid(held, "owl", owlery.dir()), c.expected);
  }
}

TEST(Registry, AddressMustBeUtf8TextAndIsReturnedUnchanged) {
  struct Case {
    const char* stored;
    std::optional<std::string> expected;
  };
  // An empty address is a value, not an absence. Column affinity does not convert blobs, so
  // X'3132' stays a blob although its bytes spell "12", and the cast yields a text value whose
  // first byte, ff, can never occur in UTF-8.
  const Case cases[] = {
      {"'127.0.0.1:4000'", "127.0.0.1:4000"},
      {"'[::1]:9'", "[::1]:9"},
      {"'not an address'", "not an address"},
      {"''", ""},
      {"' 127.0.0.1:1\n'", " 127.0.0.1:1\n"},
      {"'h\xc3\xb4te:1'", "h\xc3\xb4te:1"},
      {"42", "42"},  // TEXT affinity turns the number into text
      {"X'3132'", std::nullopt},
      {"CAST(X'ff3a31' AS TEXT)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Owlery owlery;
    owlery.add("owl", c.stored, "1");
    EXPECT_EQ(lookup_agent_address("owl", owlery.dir()), c.expected);
    Registry held;
    EXPECT_EQ(lookup_agent_address(held, "owl", owlery.dir()), c.expected);
  }
}

// Two ids that differ only in case are two agents. The other ids must match neither: one in
// capitals, one with a trailing space, an empty one, and one that would match every row if it were
// pasted into the SQL instead of bound.
TEST(Registry, IdsAreComparedByteForByte) {
  Owlery owlery;
  owlery.add("owl", "'127.0.0.1:1'", "1");
  owlery.add("Owl", "'127.0.0.1:2'", "2");
  struct Case {
    std::string id;
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"owl", "127.0.0.1:1", 1u},          {"Owl", "127.0.0.1:2", 2u},
      {"OWL", std::nullopt, std::nullopt}, {"owl ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},    {"x' OR '1'='1", std::nullopt, std::nullopt},
  };
  // One handle serves all the cases, so an answer left over from the previous id would show up as
  // a mismatch.
  Registry held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(lookup_agent_address(c.id, owlery.dir()), c.address);
    EXPECT_EQ(lookup_agent_pid(c.id, owlery.dir()), c.pid);
    EXPECT_EQ(lookup_agent_address(held, c.id, owlery.dir()), c.address);
    EXPECT_EQ(lookup_agent_pid(held, c.id, owlery.dir()), c.pid);
  }

  // Neither delete matches a row, yet both succeed. Had the second id been read as SQL, its OR
  // '1'='1' would have emptied the table.
  ASSERT_TRUE(test::ok(delete_agent("OWL", owlery.dir())));
  ASSERT_TRUE(test::ok(delete_agent("x' OR '1'='1", owlery.dir())));
  // "Owl" comes first because the default collation compares bytes, and 'O' (0x4f) is below 'o'
  // (0x6f).
  EXPECT_EQ(query_sql(owlery.registry(), "SELECT id FROM agents ORDER BY id"),
            (Rows{{"Owl"}, {"owl"}}));
}

TEST(Registry, DeleteRemovesOnlyThatAgent) {
  Owlery owlery;
  owlery.add("owl", "'127.0.0.1:1'", "1");
  owlery.add("other", "'127.0.0.1:2'", "2");

  ASSERT_TRUE(test::ok(delete_agent("owl", owlery.dir())));
  EXPECT_EQ(lookup_agent_address("owl", owlery.dir()), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("owl", owlery.dir()), std::nullopt);
  EXPECT_EQ(lookup_agent_address("other", owlery.dir()), "127.0.0.1:2");

  // Deleting again, or an id never seen, succeeds and changes nothing.
  ASSERT_TRUE(test::ok(delete_agent("owl", owlery.dir())));
  ASSERT_TRUE(test::ok(delete_agent("stranger", owlery.dir())));
  EXPECT_EQ(query_sql(owlery.registry(), "SELECT id FROM agents"), (Rows{{"other"}}));
}

TEST(Registry, RegisterInsertsAndReplaces) {
  Sandbox tmp;
  ASSERT_TRUE(test::ok(
      register_agent("owl", "127.0.0.1:1", 4294967295u, "2024-05-01T10:00:00Z", tmp.path())));
  // Views without data still mean the empty text, never NULL.
  ASSERT_TRUE(test::ok(register_agent({}, {}, 0, {}, tmp.path())));
  EXPECT_EQ(lookup_agent_address("owl", tmp.path()), "127.0.0.1:1");
  EXPECT_EQ(lookup_agent_pid("owl", tmp.path()), 4294967295u);
  // The row is found by an empty id, which proves that the id was stored as text: a NULL id would
  // equal nothing in SQL.
  EXPECT_EQ(lookup_agent_pid({}, tmp.path()), 0u);

  ASSERT_TRUE(test::ok(register_agent("owl", "[::1]:2", 7, "2024-05-02T10:00:00Z", tmp.path())));
  // typeof tells an empty text from NULL and an integer from numeric text, which the printed
  // values alone might hide. Two rows remain after three calls, since the second "owl" replaced
  // the first, its start time included.
  EXPECT_EQ(query_sql(tmp.path() / ".registry",
                      "SELECT id, typeof(address), address, typeof(pid), pid, started "
                      "FROM agents ORDER BY id"),
            (Rows{{"", "text", "", "integer", "0", ""},
                  {"owl", "text", "[::1]:2", "integer", "7", "2024-05-02T10:00:00Z"}}));
}

// Covers failing calls as well as successful ones, because SQLite hands out a connection that must
// be closed even when opening the file fails.
TEST(Registry, LeavesNoDescriptorOpen) {
  Owlery owlery;
  owlery.add("owl", "'127.0.0.1:1'", "1");
  fs::path missing = owlery.dir() / "missing";

  // Counted after the setup, so that only descriptors left by the loop can make a difference. With
  // 20 rounds, one leak per round would add 20.
  int before = test::open_fd_count();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(lookup_agent_address("owl", owlery.dir()));
    EXPECT_TRUE(lookup_agent_pid("owl", owlery.dir()));
    EXPECT_FALSE(lookup_agent_pid("nobody", owlery.dir()));
    EXPECT_TRUE(test::ok(register_agent("tmp", "a", 1, "t", owlery.dir())));
    EXPECT_TRUE(test::ok(delete_agent("tmp", owlery.dir())));
    EXPECT_FALSE(lookup_agent_address("owl", missing));
    EXPECT_FALSE(delete_agent("owl", missing));
  }
  EXPECT_EQ(test::open_fd_count(), before);
}

// A held registry keeps its connection, never an answer: each lookup reads
// what the file holds now, and one whose file went reopens at the path.
TEST(RegistryHandle, EveryLookupReadsTheFileAsItIsNow) {
  Owlery owlery, other;  // made before the connection, removed after it
  owlery.add("owl", "'127.0.0.1:1'", "1");
  Registry held;
  ASSERT_TRUE(hold_registry(held, owlery.dir()));
  // Kept only to be compared with later values, never dereferenced.
  const void* const first = connection_of(held);
  EXPECT_EQ(lookup_agent_address(held, "owl", owlery.dir()), "127.0.0.1:1");

  // Written through a different connection, so the handle can learn of it only by reading the file
  // again.
  exec_sql(owlery.registry(), "UPDATE agents SET address = '127.0.0.1:2', pid = 2");
  EXPECT_EQ(lookup_agent_address(held, "owl", owlery.dir()), "127.0.0.1:2");
  EXPECT_EQ(lookup_agent_pid(held, "owl", owlery.dir()), 2u);
  ASSERT_TRUE(test::ok(delete_agent("owl", owlery.dir())));
  EXPECT_EQ(lookup_agent_address(held, "owl", owlery.dir()), std::nullopt);
  EXPECT_EQ(lookup_agent_pid(held, "owl", owlery.dir()), std::nullopt);
  EXPECT_EQ(connection_of(held), first) << "nothing moved: the same connection";

  // Lookups leave no read transaction behind, which would keep the WAL
  // from being folded back: a TRUNCATE checkpoint elsewhere is not held up
  // (its first column is 1 when it was).
  EXPECT_EQ(query_sql(owlery.registry(), "PRAGMA wal_checkpoint(TRUNCATE)")[0][0], "0");

  // Another owlery is another file.
  other.add("owl", "'127.0.0.1:4'", "4");
  // The handle still belongs to the first owlery here. Passing another directory must move it
  // there, not answer from the connection it has.
  EXPECT_EQ(lookup_agent_address(held, "owl", other.dir()), "127.0.0.1:4");
  ASSERT_NE(owlery_of(held), nullptr);
  EXPECT_EQ(*owlery_of(held), other.dir());
}

// On POSIX a removed file lives on for whoever has it open, so a handle that did not check the
// path would go on finding the old row. The -wal and -shm files go too, as they belong to the
// removed database.
TEST(RegistryHandle, ARegistryRemovedIsMadeAgainAndReadThere) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "an open database cannot be removed on Windows";
  Owlery owlery;
  owlery.add("owl", "'127.0.0.1:1'", "1");
  Registry held;
  EXPECT_EQ(lookup_agent_address(held, "owl", owlery.dir()), "127.0.0.1:1");
  // Removed, then made again by another process's registration.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(owlery.dir() / (".registry"s + suffix));
  // No row is found because the lookup has already turned to a new, empty database at the path,
  // not because it failed.
  EXPECT_EQ(lookup_agent_address(held, "owl", owlery.dir()), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(owlery.registry())) << "made again, as a lookup makes it";
  // Registers without the handle, through the path, as another process would. The handle must then
  // see the row in the same new file.
  ASSERT_TRUE(test::ok(register_agent("owl", "127.0.0.1:3", 3, "t", owlery.dir())));
  EXPECT_EQ(lookup_agent_address(held, "owl", owlery.dir()), "127.0.0.1:3");
}

// A handle's writes reach the file at the path: one removed is made again
// there, and the handle's connection with it.
TEST(RegistryHandle, WritesReachTheFileAtThePathAfterItMoved) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "an open database cannot be removed on Windows";
  Owlery owlery;
  owlery.add("owl", "'127.0.0.1:1'", "1");
  auto registry = hold_registry(owlery.dir());
  ASSERT_TRUE(registry) << to_string(registry.error());
  // The handle's write is checked through the path, first while the file is still the original one
  // and again below after its removal.
  ASSERT_TRUE(test::ok(delete_agent(*registry, "owl")));
  EXPECT_EQ(query_sql(owlery.registry(), "SELECT count(*) FROM agents"), (Rows{{"0"}}));
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(owlery.dir() / (".registry"s + suffix));
  // A write into the removed file would succeed and be lost. The query by path that follows can
  // find the row only if the handle reopened first.
  ASSERT_TRUE(test::ok(register_owl(*registry, "owl", "127.0.0.1:2", 2, "t")));
  EXPECT_EQ(query_sql(owlery.registry(), "SELECT id, address FROM agents"),
            (Rows{{"owl", "127.0.0.1:2"}}));
  EXPECT_EQ(unregister_owl(*registry, "owl", "127.0.0.1:3", 2), false) << "not ours";
  EXPECT_EQ(unregister_owl(*registry, "owl", "127.0.0.1:2", 2), true);
  EXPECT_EQ(lookup_agent_address(*registry, "owl", owlery.dir()), std::nullopt);
}

// A handle that could not connect stays empty: its lookups find nothing, its connection is null,
// and the missing directory is not made.
TEST(RegistryHandle, WithoutAnOwleryLooksUpNothingAndCreatesNothing) {
  Sandbox tmp;
  const fs::path owlery = tmp.path() / "owlery";
  Registry held;
  EXPECT_FALSE(hold_registry(held, owlery));
  EXPECT_EQ(lookup_agent_address(held, "owl", owlery), std::nullopt);
  EXPECT_EQ(lookup_agent_pid(held, "owl", owlery), std::nullopt);
  EXPECT_EQ(connection_of(held), nullptr);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// --- registering -----------------------------------------------------------

constexpr const char* CHILD_DIR_VAR = "QEL_TEST_REGISTRY_DIR";
constexpr const char* ROLE_VAR = "QEL_TEST_REGISTRY_ROLE";

// Null in an ordinary run, which is how the RegistryChild tests know that no parent started them
// and skip.
const char* child_dir() { return std::getenv(CHILD_DIR_VAR); }

// Waits until `path` exists, at most `limit`.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return test::wait_until([&] { return fs::exists(path); }, limit);
}

// Writes its pid to <dir>/pid, then stays alive until <dir>/release exists.
TEST(RegistryChild, StayAlive) {
  if (!child_dir()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path dir = child_dir();
  // Written under another name and then renamed, because the parent polls for "pid" and could
  // otherwise read the file before the number is complete.
  test::write_all(dir / "pid.tmp", std::to_string(test::own_pid()));
  fs::rename(dir / "pid.tmp", dir / "pid");
  // The limit lets the child end by itself, as a failed test, if the parent dies without writing
  // the release file.
  ASSERT_TRUE(wait_for_file(dir / "release", std::chrono::seconds(60)));
}

// Another process, alive while the object lives.
class OtherProcess {
 public:
  // The thread is started in the body, when all members exist, since it writes result_, which is
  // declared after thread_. The constructor returns once the child has published its pid, or after
  // 30 seconds with pid_ still 0, so a caller should check for 0.
  explicit OtherProcess(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    thread_ = std::thread([this] {
      result_ =
          test::run_process({test::self_exe().string(), "--gtest_filter=RegistryChild.StayAlive"},
                            {{CHILD_DIR_VAR, dir_.string()}});
    });
    if (wait_for_file(dir_ / "pid")) pid_ = std::stoul(test::read_all(dir_ / "pid"));
  }
  ~OtherProcess() { end(); }
  std::uint32_t pid() const { return pid_; }
  // Ends the process and waits for it; its pid then names no process.
  void end() {
    // Makes a second call harmless, so a test may end the process early and the destructor can
    // still call this. The release file must come before the join, which otherwise waits until the
    // child gives up.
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

// The owlery is a subdirectory, which leaves the rest of tmp free for the directories of helper
// processes.
class Registering : public ::testing::Test {
 protected:
  fs::path owlery() const { return tmp.path() / "owlery"; }
  void SetUp() override {
    fs::create_directories(owlery());
    // Deleting an id that does not exist is used for its side effect: it creates the registry file
    // and its table, which row() needs.
    ASSERT_TRUE(test::ok(delete_agent("none", owlery())));  // makes the table
  }
  Rows row(const std::string& owl) const {
    return query_sql(owlery() / ".registry",
                     "SELECT address, pid, started FROM agents WHERE id = '" + owl + "'");
  }
  // Port 0 lets the system choose a free port, and the real address is read back from the socket.
  // The server is stored in servers_ so that it listens until the test ends; nobody accepts, but
  // connections within the backlog still succeed.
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

// The listening socket belongs to this test process and not to the holder, so a live pid and an
// address that accepts are enough for a refusal here. The error must name the holder, and its row
// must stay as it was.
TEST_F(Registering, RefusesAnOwlHeldByALiveListeningProcess) {
  OtherProcess holder(tmp.path() / "holder");
  ASSERT_NE(holder.pid(), 0u);
  const std::string held = listening_address();
  ASSERT_TRUE(test::ok(register_agent("owl", held, holder.pid(), "then", owlery())));
  auto r = register_owl("owl", "127.0.0.1:5", test::own_pid(), "now", owlery());
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().code, AgentErrorCode::OwlHeld) << to_string(r.error());
  EXPECT_EQ(r.error().holder_pid, holder.pid());
  EXPECT_EQ(r.error().holder_address, held);
  EXPECT_EQ(to_string(r.error()), "owl is already registered by the running process " +
                                      std::to_string(holder.pid()) + " at " + held);
  EXPECT_EQ(row("owl"), (Rows{{held, std::to_string(holder.pid()), "then"}}));
}

// Each case takes away one thing that a live holder needs: a running process, an address that
// accepts, an address that can be parsed, a pid other than the caller's, or a valid pid. One
// missing is enough for the row to be replaced.
TEST_F(Registering, ReplacesStaleRows) {
  OtherProcess live(tmp.path() / "live");
  const std::uint32_t ended = test::ended_process_pid();
  const std::string accepting = listening_address();
  const struct {
    const char* name;
    std::string address;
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
    // Rows are planted with SQL because register_agent takes an unsigned pid and could not store
    // -1. The table is emptied first, as the previous case left its new row under the same id.
    test::exec_sql(owlery() / ".registry", "DELETE FROM agents");
    test::exec_sql(owlery() / ".registry", "INSERT INTO agents VALUES ('owl', '" + c.address +
                                               "', " + std::to_string(c.pid) + ", 'then')");
    auto r = register_owl("owl", "127.0.0.1:7", test::own_pid(), "now", owlery());
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(row("owl"), (Rows{{"127.0.0.1:7", std::to_string(test::own_pid()), "now"}}));
  }
}

// A row is removed only when id, address and pid all match, so a process that has been replaced
// cannot delete its successor's row. No match gives false, also when the row is already gone.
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
TEST(RegistryChild, Registrar) {
  if (!child_dir()) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path owlery = child_dir();
  // Must be set whenever the directory variable is, since a string cannot be built from a null
  // pointer. It becomes both the start time text of the rows and the name of the .done file.
  const std::string role = std::getenv(ROLE_VAR);
  // Never accepted: room for every probe of the other registrar.
  auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 4096);
  ASSERT_TRUE(server);
  const std::string address = *tcp_server_address(**server);
  for (int round = 0; round < REGISTER_ROUNDS; ++round) {
    auto r = register_owl("owl-" + std::to_string(round), address, test::own_pid(), role, owlery);
    // Losing to the other registrar is the only failure allowed, so an error such as a locked
    // database fails the child and with it the parent test.
    ASSERT_TRUE(r || r.error().code == AgentErrorCode::OwlHeld) << to_string(r.error());
    std::cout << (r ? "won " : "lost ") << round << "\n";
  }
  std::cout << std::flush;
  // Waiting for both files keeps this pid and its listener alive. If "a" won owl-140 and exited,
  // its row would look stale, "b" could take it over, and the parent would count two winners.
  test::write_all(owlery / (role + ".done"), "");
  ASSERT_TRUE(wait_for_file(owlery / "a.done") && wait_for_file(owlery / "b.done"));
}

TEST_F(Registering, OfTwoProcessesRacingForAnOwlExactlyOneWins) {
  // Sized beforehand so that each thread writes its own element without a lock. The index is
  // captured by value because the loop changes it while the threads run.
  std::vector<test::ProcessResult> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] =
          test::run_process({test::self_exe().string(), "--gtest_filter=RegistryChild.Registrar"},
                            {{CHILD_DIR_VAR, owlery().string()}, {ROLE_VAR, i == 0 ? "a" : "b"}});
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> wins(REGISTER_ROUNDS, 0);
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    // The child's output also holds the test framework's lines, so only those starting with "won "
    // count. "won 17" gives 17 after the first four characters are cut.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("won ")) ++wins[std::stoi(line.substr(4))];
  }
  // A count of 0 would mean that both were refused, and 2 that both believed they held the owl.
  for (int round = 0; round < REGISTER_ROUNDS; ++round)
    EXPECT_EQ(wins[round], 1) << "owl-" << round;
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Rows are added as b, a, c and must come back sorted by id. A row with unusable values is still
// listed, with an empty address and no pid, whereas a lookup would report nothing for them.
TEST(ListAgents, ReadsEveryRowByIdAsStoredAndCreatesNothing) {
  Owlery owlery;
  owlery.add("b", "'127.0.0.1:9'", "4294967295");
  owlery.add("a", "'[::1]:7'", "12");
  owlery.add("c", "X'35'", "-1");  // neither an address text nor a pid
  auto rows = list_agents(owlery.dir());
  ASSERT_TRUE(test::ok(rows));
  const std::vector<AgentRow> want = {{"a", "[::1]:7", 12, "2024-05-01T10:00:00Z"},
                                      {"b", "127.0.0.1:9", 4294967295u, "2024-05-01T10:00:00Z"},
                                      {"c", "", std::nullopt, "2024-05-01T10:00:00Z"}};
  EXPECT_EQ(*rows, want);

  // Unlike delete_agent, listing treats a missing registry or owlery as an empty list, not an
  // error. Unlike the lookups, it must not create the file, which the final check confirms for
  // both paths.
  Sandbox empty;
  for (const fs::path& missing : {empty.path(), empty.path() / "no-owlery"}) {
    auto none = list_agents(missing);
    ASSERT_TRUE(test::ok(none));
    EXPECT_TRUE(none->empty());
  }
  EXPECT_TRUE(test::entries(empty.path()).empty());
}

}  // namespace
}  // namespace qel
