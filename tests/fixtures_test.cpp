/*
 * Tests the fixtures that other tests stand on: the temporary directory, the guard around
 * QEL_HOME, the scenario frame that sets up a perch and settings, and the readers of spool.db.
 * Several tests build a fixture in an inner scope, keep its path outside, and check after the
 * closing brace what its destructor undid. QEL_HOME belongs to the whole process, so tests that
 * compare its restored value first put it in a known state.
 */
#include "fixtures.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qel/settings.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

std::optional<std::string> qel_home_env() { return test::get_env_var("QEL_HOME"); }

TEST(Sandbox, IsAFreshDirectoryRemovedWithReadOnlyEntries) {
  fs::path kept;
  {
    Sandbox a, b;
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_empty(a.path()));
    kept = a.path();
    const fs::path locked = a.path() / "locked";
    fs::create_directory(locked);
    test::write_all(locked / "file", "x");
    fs::permissions(locked / "file", fs::perms::owner_read);
    // On POSIX, a directory without write permission blocks removal of its entries for anyone but
    // root, so the destructor has to loosen it first. On Windows the read-only file is the
    // obstacle.
    if (!test::ON_WINDOWS) fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(HomeEnvGuard, RestoresWhatWasThereBefore) {
  Sandbox dir;
  // nullopt means unset and "" means set but empty, and the guard must tell them apart when it
  // restores.
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  } cases[] = {
      {"unset stays unset", std::nullopt, std::nullopt},
      {"previous value comes back", "/some/home", "/some/home"},
      {"empty value comes back", "", ""},
      {"value that is not Unicode is removed", "/h" + test::NOT_UNICODE, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      test::set_env_var("QEL_HOME", *c.before);
    } else {
      test::unset_env_var("QEL_HOME");
    }
    {
      // The guard reads the old value when it is built, so the case's value has to be in place
      // before this line.
      HomeEnvGuard guard(dir.path());
      EXPECT_EQ(qel_home_env(), dir.path().string());
    }
    EXPECT_EQ(qel_home_env(), c.after);
  }
}

// Neither platform's environment can hold a NUL, so set_env refuses such a
// value: the refusal fails the running test, which names the variable.
TEST(HomeEnvGuard, RefusedRestoreFailsTheScenario) {
  test::set_env_var("QEL_HOME", "/before");
  // The explicit length of 4 keeps the NUL and the b after it; without it the string would stop at
  // "/a". The macro passes only if the statement raises exactly one nonfatal failure containing
  // this text, and it keeps that failure from failing this test.
  EXPECT_NONFATAL_FAILURE(restore_qel_home(std::string("/a\0b", 4)),
                          "HomeEnvGuard: cannot restore QEL_HOME");
  // A refused restore leaves the variable as it was, neither cut short nor removed.
  EXPECT_EQ(qel_home_env(), "/before");
}

TEST(ScenarioFrame, SetsUpPerchAndSettingsInTheSandbox) {
  fs::path sandbox;
  {
    ScenarioFrame frame("render-owl", SyncState::Declined);
    sandbox = frame.home();
    EXPECT_EQ(qel_home_env(), sandbox.string());
    // file_size throws on a missing file, so this also proves that ready exists.
    EXPECT_EQ(fs::file_size(sandbox / "owlery" / "render-owl" / "ready"), 0u);
    EXPECT_EQ(test::read_all(sandbox / "owlery" / "render-owl" / "info.json"),
              perch_descriptor("render-owl", test::own_pid()));
    EXPECT_EQ(load_sync_settings().state, SyncState::Declined);
    EXPECT_EQ(count_sync_prompt_rows(sandbox, "render-owl"), 0);
    // Placed after the count on purpose: SQLite's default open creates a missing database, and
    // here the perch directory exists, so a reader that opened it that way would leave a file.
    EXPECT_FALSE(fs::exists(sandbox / "owlery" / "render-owl" / "spool.db"));
  }
  EXPECT_FALSE(fs::exists(sandbox));
}

TEST(ScenarioFrame, FailureTearsDownAndLeavesTheLockFree) {
  test::set_env_var("QEL_HOME", "/before");
  fs::path sandbox;
  // The throw leaves the block while the frame is alive, so the cleanup checked below runs during
  // stack unwinding.
  EXPECT_THROW(
      {
        ScenarioFrame frame("render-owl", SyncState::Unset);
        sandbox = frame.home();
        throw std::runtime_error("a check failed");
      },
      std::runtime_error);
  EXPECT_FALSE(fs::exists(sandbox));
  EXPECT_EQ(qel_home_env(), "/before");
  // Unlocked again at once, so that the frame built next does not find it held.
  ASSERT_TRUE(ENV_LOCK.try_lock());
  ENV_LOCK.unlock();
  ScenarioFrame next("render-owl", SyncState::Unset);
  EXPECT_TRUE(fs::exists(next.home()));
}

TEST(WriteLivePerch, DescriptorIsCompactAndInOrder) {
  Sandbox home;
  write_live_perch(home.path(), "render-owl");
  std::string p = std::to_string(test::own_pid());
  EXPECT_EQ(test::read_all(home.path() / "owlery" / "render-owl" / "info.json"),
            "{\"owl_id\":\"render-owl\",\"started\":\"2026-05-27 00:00:00 PDT\",\"pid\":" + p +
                ",\"parent_pid\":" + p +
                ",\"mode\":\"live\",\"session_id\":\"test-session-live\",\"state\":\"live\","
                "\"project_history\":[]}");
}

TEST(WriteLivePerch, OverwritesBothFilesOnASecondRun) {
  // A quote, which JSON escapes; Windows file names cannot hold one.
  const std::string owl = test::ON_WINDOWS ? "o'q" : "o\"q";
  Sandbox home;
  fs::path perch = home.path() / "owlery" / owl;
  fs::create_directories(perch);
  test::write_all(perch / "ready", "stale");
  // Much longer than a descriptor: if the old content were not truncated, the leftover x's would
  // make the parse below fail.
  test::write_all(perch / "info.json", std::string(4096, 'x'));
  // The first run replaces stale content, the second its own output.
  write_live_perch(home.path(), owl);
  write_live_perch(home.path(), owl);
  EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
  // Parsing undoes the escaping, so the value compares equal to the raw name with its quote.
  auto info = nlohmann::ordered_json::parse(test::read_all(perch / "info.json"));
  EXPECT_EQ(info["owl_id"], owl);
}

TEST(WriteLivePerch, FailsWhenThePerchCannotBeMade) {
  Sandbox home;
  // A regular file takes the name that the owlery directory needs.
  test::write_all(home.path() / "owlery", "a file");
  EXPECT_THROW(write_live_perch(home.path(), "o"), std::runtime_error);
}

TEST(SpoolReaders, ReadZeroAndNothingOnEveryFailure) {
  Sandbox home;
  fs::path perch = home.path() / "owlery" / "o";
  // Three failures follow in turn: no perch directory, a database without a messages table, and a
  // file that is no database. Each gives the same empty answers.
  EXPECT_EQ(count_sync_prompt_rows(home.path(), "o"), 0);
  EXPECT_EQ(latest_sync_prompt_body(home.path(), "o"), std::nullopt);
  EXPECT_FALSE(fs::exists(perch / "spool.db"));

  fs::create_directories(perch);
  test::exec_sql(perch / "spool.db", "CREATE TABLE other (x)");
  EXPECT_EQ(count_sync_prompt_rows(home.path(), "o"), 0);
  EXPECT_EQ(latest_sync_prompt_body(home.path(), "o"), std::nullopt);

  fs::remove(perch / "spool.db");
  test::write_all(perch / "spool.db", "not a database at all, just some bytes");
  EXPECT_EQ(count_sync_prompt_rows(home.path(), "o"), 0);
  EXPECT_EQ(latest_sync_prompt_body(home.path(), "o"), std::nullopt);
}

TEST(SpoolReaders, CountOnlyTheOfferSenderAndReadTheNewestBody) {
  Sandbox home;
  fs::path perch = home.path() / "owlery" / "o";
  fs::create_directories(perch);
  // The ids run from 1 to 4, and the offer sender owns 1 and 3, giving a count of 2 and the body
  // "second". Without the sender filter the answers would be 4 and "last"; with the order reversed
  // the body would be "first".
  test::exec_sql(perch / "spool.db",
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT "
                 "NULL, body TEXT NOT NULL);"
                 "INSERT INTO messages (from_id, body) VALUES ('ostrel-sync-prompt', 'first');"
                 "INSERT INTO messages (from_id, body) VALUES ('someone', 'other');"
                 "INSERT INTO messages (from_id, body) VALUES ('ostrel-sync-prompt', 'second');"
                 "INSERT INTO messages (from_id, body) VALUES ('someone', 'last');");
  EXPECT_EQ(count_sync_prompt_rows(home.path(), "o"), 2);
  EXPECT_EQ(latest_sync_prompt_body(home.path(), "o"), "second");
}

}  // namespace
}  // namespace qel
