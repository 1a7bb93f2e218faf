#include "qel/registry.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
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
  Owlery() { exec_sql(registry(), REGISTRY_CREATE_TABLE_SQL); }
  fs::path registry() const { return tmp.path() / ".registry"; }
  void add(const std::string& id, const std::string& address_sql, const std::string& pid_sql) {
    exec_sql(registry(), "INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', " +
                             address_sql + ", " + pid_sql + ", '2024-05-01T10:00:00Z')");
  }
  const fs::path& dir() const { return tmp.path(); }
  Sandbox tmp;
};

TEST(Registry, FirstCallCreatesTheRegistryWithAnEmptyTable) {
  using Call = void (*)(const fs::path&);
  const Call calls[] = {
      [](const fs::path& o) { EXPECT_EQ(lookup_agent_address("owl", o), std::nullopt); },
      [](const fs::path& o) { EXPECT_EQ(lookup_agent_pid("owl", o), std::nullopt); },
      [](const fs::path& o) { EXPECT_TRUE(test::ok(delete_agent("owl", o))); },
  };
  for (Call call : calls) {
    Sandbox tmp;
    call(tmp.path());
    fs::path db = tmp.path() / ".registry";
    ASSERT_TRUE(fs::is_regular_file(db));
    EXPECT_EQ(query_sql(db, "SELECT sql FROM sqlite_master WHERE name='agents'"),
              (Rows{{STORED_AGENTS_SQL}}));
    EXPECT_EQ(query_sql(db, "SELECT count(*) FROM agents"), (Rows{{"0"}}));
    EXPECT_EQ(query_sql(db, "PRAGMA journal_mode"), (Rows{{"wal"}}));
  }
}

TEST(Registry, CreateTableTextIsExact) {
  EXPECT_EQ(std::string(REGISTRY_CREATE_TABLE_SQL),
            "CREATE TABLE IF NOT EXISTS " + std::string(STORED_AGENTS_SQL).substr(13));
}

TEST(Registry, MissingOwleryFailsAndCreatesNothing) {
  Sandbox tmp;
  fs::path owlery = tmp.path() / "owlery";
  EXPECT_EQ(lookup_agent_address("owl", owlery), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("owl", owlery), std::nullopt);

  auto deleted = delete_agent("owl", owlery);
  ASSERT_FALSE(deleted);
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
  }
}

TEST(Registry, AddressMustBeUtf8TextAndIsReturnedUnchanged) {
  struct Case {
    const char* stored;
    std::optional<std::string> expected;
  };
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
  }
}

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
      {"owl", "127.0.0.1:1", 1u},
      {"Owl", "127.0.0.1:2", 2u},
      {"OWL", std::nullopt, std::nullopt},
      {"owl ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"x' OR '1'='1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(lookup_agent_address(c.id, owlery.dir()), c.address);
    EXPECT_EQ(lookup_agent_pid(c.id, owlery.dir()), c.pid);
  }

  ASSERT_TRUE(test::ok(delete_agent("OWL", owlery.dir())));
  ASSERT_TRUE(test::ok(delete_agent("x' OR '1'='1", owlery.dir())));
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
  EXPECT_EQ(lookup_agent_pid({}, tmp.path()), 0u);

  ASSERT_TRUE(test::ok(register_agent("owl", "[::1]:2", 7, "2024-05-02T10:00:00Z", tmp.path())));
  EXPECT_EQ(query_sql(tmp.path() / ".registry",
                      "SELECT id, typeof(address), address, typeof(pid), pid, started "
                      "FROM agents ORDER BY id"),
            (Rows{{"", "text", "", "integer", "0", ""},
                  {"owl", "text", "[::1]:2", "integer", "7", "2024-05-02T10:00:00Z"}}));
}

TEST(Registry, LeavesNoDescriptorOpen) {
  Owlery owlery;
  owlery.add("owl", "'127.0.0.1:1'", "1");
  fs::path missing = owlery.dir() / "missing";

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

}  // namespace
}  // namespace qel

namespace qel {
namespace {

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
