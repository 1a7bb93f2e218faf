// Several processes on one qel home at once: concurrent deliveries to one
// owl, appends cut short by a hard kill, and settings saved by several
// processes. The children are this test program again, each running one
// role (StressRole.Run); they meet the parent only in the files of the home
// and in the flag files of a control directory.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "common/db.h"
#include "loopback.h"
#include "platform/process.h"
#include "qel/delivery.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/registry.h"
#include "qel/settings.h"
#include "qel/spool.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::wait_until;

// The directory of the flag files, shared with the children through the
// environment.
constexpr const char* CONTROL_VAR = "QEL_TEST_CONTROL";

fs::path control_dir() { return *test::get_env_var(CONTROL_VAR); }

bool flag_raised(const std::string& name) { return fs::exists(control_dir() / name); }
void raise_flag(const std::string& name) { test::write_all(control_dir() / name, ""); }

// Number of flags whose name starts with `prefix`.
int flags_raised(const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(control_dir()))
    n += e.path().filename().string().starts_with(prefix);
  return n;
}

// One byte appended to the counter file `name` per event; its size is the
// count. A byte is written whole or not at all, also by a child killed
// while writing it.
void count_event(const std::string& name) {
  std::ofstream(control_dir() / name, std::ios::binary | std::ios::app) << '.';
}
long events(const std::string& name) {
  std::error_code ec;
  auto size = fs::file_size(control_dir() / name, ec);
  return ec ? 0 : static_cast<long>(size);
}

// A role's account of what went wrong, for the parent's report (the
// children's own output goes to the null device).
int fail(int code, const std::string& what) {
  std::ofstream(control_dir() / "failures", std::ios::app) << what << '\n';
  return code;
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::set_env_var("QEL_HOME", home_.path().string());
    test::set_env_var(CONTROL_VAR, control_.path().string());
  }
  void TearDown() override {
    if (fs::exists(control_.path() / "failures"))
      ADD_FAILURE() << "the children reported:\n" << test::read_all(control_.path() / "failures");
  }

  static Child start(const std::string& role) { return test::start_role("StressRole.Run", role); }

  Sandbox home_, control_;
};

// ---------------------------------------------------------------------------
// Eight processes delivering to one owl at the same moment

constexpr int WRITERS = 8;
// A writer that finds the write lock taken polls for it, every 100 ms once
// it has waited a while, and the others take it in between: a writer can
// wait as long as all of them together hold the lock. What they hold it for
// here, two fdatasyncs a commit, must stay well under SQLite's 5 s busy
// timeout on a slow disk too: with fdatasync slowed to 2 ms, 200 messages
// each took one writer past it, at 3 ms 100 did; 50 still pass at 5 ms.
constexpr int MESSAGES_EACH = 50;
constexpr const char* OWL = "stress-owl";

std::string writer_id(int w) { return "writer-" + std::to_string(w); }
std::string message_body(int w, int i) {
  return "message " + std::to_string(i) + " of " + writer_id(w) + std::string(100, '.');
}

enum class Writer { Deliver, Enqueue };
enum class Alongside { Nothing, HostHoldingReadTransaction, StaleRowsBeingReaped };

struct ConcurrencyCase {
  const char* name;
  Writer writer;
  Alongside alongside;
};

// Writes its MESSAGES_EACH messages as soon as the parent says go.
int write_messages(bool deliver, int w) {
  if (!wait_until([] { return flag_raised("go"); }, seconds(30))) return fail(30, "no go");
  const fs::path perch = *perch_dir(OWL);
  for (int i = 0; i < MESSAGES_EACH; ++i) {
    if (deliver) {
      deliver_message(OWL, writer_id(w), message_body(w, i));
    } else if (auto appended = enqueue_message(perch, writer_id(w), message_body(w, i));
               !appended) {
      return fail(31, writer_id(w) + " append " + std::to_string(i) + ": " +
                          to_string(appended.error()));
    }
  }
  return 0;
}

// The agent host reading the spool: one read transaction held open until
// the parent says stop.
int hold_read_transaction() {
  std::expected<Db, DbError> db = open_database(*perch_dir(OWL) / "spool.db");
  if (!db || !exec_once(db->get(), "BEGIN")) return 10;
  std::expected<Stmt, DbError> count = prepare(db->get(), "SELECT COUNT(*) FROM messages");
  if (!count || sqlite3_step(count->get()) != SQLITE_ROW) return 11;
  raise_flag("ready-reader");
  if (!wait_until([] { return flag_raised("stop"); }, seconds(120))) return 12;
  return exec_once(db->get(), "COMMIT") ? 0 : 13;
}

// Registers owls whose process is gone at an address where nothing
// listens, and delivers to each, so that delivery removes the row, over and
// over until the parent says stop.
int reap_stale_rows(std::uint32_t dead_pid, const std::string& refused) {
  const fs::path owlery = owlery_dir();
  for (int n = 0; !flag_raised("stop"); ++n) {
    std::string ghost = "ghost-" + std::to_string(n);
    if (!register_agent(ghost, refused, dead_pid, "stress", owlery)) return 20;
    deliver_message(ghost, "reaper", "to a ghost");
    if (lookup_agent_address(ghost, owlery)) return fail(21, ghost + " kept its row");
    if (n == 0) raise_flag("ready-reaper");
  }
  return 0;
}

// Names the case in test listings instead of its bytes.
void PrintTo(const ConcurrencyCase& c, std::ostream* out) { *out << c.name; }

class ConcurrentDelivery : public StressTest,
                           public ::testing::WithParamInterface<ConcurrencyCase> {};

TEST_P(ConcurrentDelivery, EveryMessageLandsExactlyOnce) {
  const ConcurrencyCase& c = GetParam();
  const fs::path perch = *perch_dir(OWL);
  const fs::path spool = perch / "spool.db";
  ASSERT_TRUE(test::ok(open_spool(perch)));

  // Held for the whole test, so that no one else listens on its port.
  const test::Endpoint refusing = test::refusing_port();
  std::vector<Child> background;
  if (c.alongside == Alongside::HostHoldingReadTransaction) {
    background.push_back(start("reader"));
  } else if (c.alongside == Alongside::StaleRowsBeingReaped) {
    std::uint32_t dead = test::ended_process_pid();
    ASSERT_FALSE(process_alive(dead));
    background.push_back(start("reaper " + std::to_string(dead) + " " + refusing.address));
  }
  ASSERT_TRUE(wait_until(
      [&] { return flags_raised("ready-") == static_cast<int>(background.size()); }, seconds(60)));

  std::vector<Child> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.push_back(start(std::string(c.writer == Writer::Deliver ? "deliver " : "enqueue ") +
                            std::to_string(w)));
  }
  raise_flag("go");
  std::vector<int> writer_codes = test::wait_all(writers, seconds(100));
  raise_flag("stop");
  std::vector<int> background_codes = test::wait_all(background, seconds(20));

  EXPECT_EQ(writer_codes, std::vector<int>(WRITERS, 0));
  EXPECT_EQ(background_codes, std::vector<int>(background.size(), 0));
  auto rows = test::query_sql(spool, "SELECT id, from_id, body FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(WRITERS * MESSAGES_EACH));
  std::set<std::string> ids;
  std::multiset<std::pair<std::string, std::string>> got;
  for (const auto& row : rows) {
    ids.insert(row[0]);
    got.emplace(row[1], row[2]);
  }
  std::multiset<std::pair<std::string, std::string>> want;
  for (int w = 0; w < WRITERS; ++w) {
    for (int i = 0; i < MESSAGES_EACH; ++i) want.emplace(writer_id(w), message_body(w, i));
  }
  EXPECT_EQ(ids.size(), rows.size());
  EXPECT_TRUE(got == want);
  // Writers one after the other would change hands only WRITERS - 1 times.
  int handovers = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) handovers += rows[i][1] != rows[i - 1][1];
  EXPECT_GT(handovers, WRITERS - 1) << "the writers never overlapped";
  if (c.alongside == Alongside::StaleRowsBeingReaped) {
    EXPECT_EQ(test::query_sql(owlery_dir() / ".registry", "SELECT id FROM agents").size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stress, ConcurrentDelivery,
    ::testing::Values(ConcurrencyCase{"deliver", Writer::Deliver, Alongside::Nothing},
                      ConcurrencyCase{"deliver_while_host_reads", Writer::Deliver,
                                      Alongside::HostHoldingReadTransaction},
                      ConcurrencyCase{"deliver_while_rows_are_reaped", Writer::Deliver,
                                      Alongside::StaleRowsBeingReaped},
                      ConcurrencyCase{"enqueue", Writer::Enqueue, Alongside::Nothing},
                      ConcurrencyCase{"enqueue_while_host_reads", Writer::Enqueue,
                                      Alongside::HostHoldingReadTransaction},
                      ConcurrencyCase{"enqueue_while_rows_are_reaped", Writer::Enqueue,
                                      Alongside::StaleRowsBeingReaped}),
    [](const auto& info) { return std::string(info.param.name); });

// Processes delivering to an owl that has no spool yet all create it, and
// the registry too, at the same moment. SQLite does not wait for the lock
// that turns a new database to WAL; none of them may lose its message.
constexpr int CREATION_ROUNDS = 20;

int deliver_first_message(int round, int w) {
  const std::string tag = std::to_string(round) + "-" + std::to_string(w);
  raise_flag("ready-" + std::to_string(round) + "-" + std::to_string(w));
  if (!wait_until([&] { return flag_raised("go-" + std::to_string(round)); }, seconds(30)))
    return fail(30, "no go in round " + std::to_string(round));
  auto delivered = try_deliver_message(OWL, writer_id(w), "the first message");
  if (!delivered) return fail(32, "round " + tag + ": " + to_string(delivered.error()));
  return 0;
}

TEST_F(StressTest, ProcessesCreatingOneSpoolTogetherLoseNothing) {
  for (int round = 0; round < CREATION_ROUNDS; ++round) {
    const std::string r = std::to_string(round);
    const fs::path home = home_.path() / ("round-" + r);
    test::set_env_var("QEL_HOME", home.string());
    std::vector<Child> writers;
    for (int w = 0; w < WRITERS; ++w)
      writers.push_back(start("first " + r + " " + std::to_string(w)));
    ASSERT_TRUE(
        wait_until([&] { return flags_raised("ready-" + r + "-") == WRITERS; }, seconds(60)));
    raise_flag("go-" + r);
    ASSERT_EQ(test::wait_all(writers, seconds(60)), std::vector<int>(WRITERS, 0));
    ASSERT_EQ(test::query_sql(home / "owlery" / OWL / "spool.db", "SELECT id FROM messages").size(),
              static_cast<std::size_t>(WRITERS))
        << "in round " << round;
  }
}

// ---------------------------------------------------------------------------
// Appends cut short by a hard kill

constexpr int KILLS = 20;
constexpr long ROUND_STRIDE = 1000000;  // message numbers of round r start at r * ROUND_STRIDE
constexpr const char* KILLED_OWL = "killed-owl";

// Long enough to spill onto overflow pages, so that a row written in part
// would show.
std::string numbered_body(long n) {
  std::string tag = "<" + std::to_string(n) + ">";
  std::string body;
  while (body.size() < 6000) body += tag;
  return body;
}

// Appends until killed, counting each append that returned.
int append_until_killed(long round) {
  const fs::path perch = owlery_dir() / KILLED_OWL;
  const std::string counter = "appended-" + std::to_string(round);
  for (long n = round * ROUND_STRIDE;; ++n) {
    if (!enqueue_message(perch, "n" + std::to_string(n), numbered_body(n))) return 40;
    count_event(counter);
  }
}

TEST_F(StressTest, AppendsKilledAtRandomMomentsLeaveASoundSpool) {
  const fs::path perch = home_.path() / "owlery" / KILLED_OWL;
  const fs::path spool = perch / "spool.db";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);

  std::size_t stored = 0;
  for (long round = 0; round < KILLS; ++round) {
    const std::string counter = "appended-" + std::to_string(round);
    Child child = start("append " + std::to_string(round));
    ASSERT_TRUE(wait_until([&] { return events(counter) > 0; }, seconds(60)));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    terminate(*child);
    WaitResult ended = wait_for_exit(*child);
    ASSERT_EQ(ended.exit_code, -1) << "the appending child ended by itself";
    const long appended = events(counter);

    // The next writer meets whatever the killed one left behind.
    long after_kill = (round + 1) * ROUND_STRIDE - 1;
    ASSERT_TRUE(test::ok(
        enqueue_message(perch, "n" + std::to_string(after_kill), numbered_body(after_kill))));

    EXPECT_EQ(test::query_sql(spool, "PRAGMA integrity_check"),
              std::vector<std::vector<std::string>>{{"ok"}});
    auto rows = test::query_sql(spool, "SELECT from_id, body FROM messages ORDER BY id");
    long previous = -1;
    for (const auto& row : rows) {
      long n = std::stol(row[0].substr(1));
      EXPECT_GT(n, previous) << "rows out of order";
      EXPECT_TRUE(row[1] == numbered_body(n)) << "row " << row[0] << " is not whole";
      previous = n;
    }
    // Every append that returned is there; besides it, at most the one the
    // kill cut short (committed before its caller could count it).
    std::size_t added = rows.size() - stored - 1;
    EXPECT_GE(added, static_cast<std::size_t>(appended));
    EXPECT_LE(added, static_cast<std::size_t>(appended) + 1);
    stored = rows.size();
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// The WAL kept between the appends of many short-lived processes

#ifdef QEL_CLI
constexpr int SENDERS = 8;
#ifdef __SANITIZE_ADDRESS__
// A sanitized process takes some 30 ms to start and end. A thousand sends
// still take an unbounded WAL some twenty times past the bound.
constexpr int SENDS_EACH = 125;
#else
constexpr int SENDS_EACH = 1250;
#endif
// The commit that brings the WAL to 64 frames folds it back into the
// database. A commit adds a few frames, and under contention a checkpoint
// can be put off to a later commit; twice the threshold is far below what
// an unbounded WAL reaches over these appends.
constexpr long WAL_BOUND_FRAMES = 128;

// What a reader of the spool that is not this system sees: Python's own
// SQLite module.
constexpr const char* PYTHON_READER = R"(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("PRAGMA integrity_check").fetchone()[0])
bodies = [b for (b,) in db.execute("SELECT body FROM messages ORDER BY id")]
print(len(bodies), len(set(bodies)))
print(sorted(bodies) == sorted("message %d" % n for n in range(int(sys.argv[2]))))
)";

// What is measured here is the number of processes, not the disk: on a
// slow one the 20,000 fdatasyncs of 10,000 sends alone take minutes. In
// memory they cost nothing, and the WAL grows and folds back the same.
fs::path memory_backed_dir() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

TEST_F(StressTest, ThousandsOfSendsFromSeparateProcessesKeepTheWalBounded) {
  const Sandbox home(memory_backed_dir());
  test::set_env_var("QEL_HOME", home.path().string());
  const fs::path spool = home.path() / "owlery" / "wal-owl" / "spool.db";
  const fs::path wal = spool.string() + "-wal";
  std::atomic<std::uintmax_t> largest_wal{0};
  std::atomic<int> failed_runs{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < SENDERS; ++k) {
    senders.emplace_back([&, k] {
      for (int i = 0; i < SENDS_EACH; ++i) {
        const std::string body = "message " + std::to_string(k * SENDS_EACH + i);
        if (test::run_process({QEL_CLI, "send", "--from", writer_id(k), "wal-owl", body})
                .exit_code != 0)
          failed_runs++;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(wal, ec);
        if (!ec && size > largest_wal) largest_wal = size;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  EXPECT_EQ(failed_runs, 0);
  EXPECT_TRUE(fs::exists(wal)) << "the last close removed the WAL";
  const long page_size = std::stol(test::query_sql(spool, "PRAGMA page_size")[0][0]);
  constexpr long wal_header = 32, frame_header = 24;
  EXPECT_LE(largest_wal, static_cast<std::uintmax_t>(wal_header + WAL_BOUND_FRAMES *
                                                                      (frame_header + page_size)));
  const test::ProcessResult reader =
      test::run_process({"/usr/bin/env", "python3", "-c", PYTHON_READER, spool.string(),
                         std::to_string(SENDERS * SENDS_EACH)});
  const std::string sent = std::to_string(SENDERS * SENDS_EACH);
  EXPECT_EQ(reader.out, "ok\n" + sent + " " + sent + "\nTrue\n") << reader.err;
}
#endif

// ---------------------------------------------------------------------------
// The settings document saved by several processes at once

constexpr int SAVERS = 4;
constexpr int SAVES_EACH = 100;

const Json& editor_member() {
  static const Json editor = {{"theme", "dark"}, {"font", {{"size", 14}, {"name", "mono"}}}};
  return editor;
}
const Json& zeta_member() {
  static const Json zeta = {1, "two", nullptr, 3.5};
  return zeta;
}

// A document read in part, or not at all, loads as the default record,
// which has no remote_url; every whole document here has one.
int check_document() {
  if (!load_sync_settings().remote_url) return 51;
  Json doc = Json::parse(test::read_all(qel_home_dir() / "settings.json"), nullptr,
                         /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.size() != 3) return 52;
  auto key = doc.begin();
  if (key.key() != "editor" || key.value() != editor_member()) return 53;
  if ((++key).key() != "sync" || (++key).key() != "zeta" || key.value() != zeta_member()) return 54;
  return 0;
}

int save_records(int k) {
  if (!wait_until([] { return flag_raised("go"); }, seconds(30))) return 30;
  for (int i = 0; i < SAVES_EACH; ++i) {
    SyncSettings record;
    record.state = SyncState::Enabled;
    record.remote_url = "saver-" + std::to_string(k) + "-" + std::to_string(i);
    if (auto saved = save_sync_settings(record); !saved)
      return fail(50, record.remote_url.value() + ": " + to_string(saved.error()));
    if (int fault = check_document()) return fault;
  }
  return 0;
}

int load_records() {
  while (!flag_raised("stop")) {
    if (int fault = check_document()) return fault;
    if (!flag_raised("loaded")) raise_flag("loaded");
  }
  return 0;
}

TEST_F(StressTest, ConcurrentSavesKeepOtherMembersAndWholeDocuments) {
  const fs::path settings = home_.path() / "settings.json";
  test::write_all(settings, Json{{"editor", editor_member()},
                                 {"sync", {{"state", "unset"}, {"remote_url", "initial"}}},
                                 {"zeta", zeta_member()}}
                                .dump(2));

  std::vector<Child> savers;
  for (int k = 0; k < SAVERS; ++k) savers.push_back(start("save " + std::to_string(k)));
  std::vector<Child> loader;
  loader.push_back(start("load"));
  raise_flag("go");
  std::vector<int> codes = test::wait_all(savers, seconds(60));
  EXPECT_TRUE(wait_until([] { return flag_raised("loaded"); }, seconds(30)))
      << "the loader never loaded";
  raise_flag("stop");
  codes.push_back(test::wait_all(loader, seconds(20))[0]);

  EXPECT_EQ(codes, std::vector<int>(SAVERS + 1, 0));
  EXPECT_EQ(check_document(), 0);
  EXPECT_TRUE(load_sync_settings().remote_url->starts_with("saver-"));
  EXPECT_EQ(test::entries(home_.path()), std::vector<std::string>{"settings.json"})
      << "temporary files left behind";
}

// ---------------------------------------------------------------------------
// The children

int run_role(const std::string& role) {
  std::istringstream words(role);
  std::string kind;
  words >> kind;
  if (kind == "deliver" || kind == "enqueue") {
    int w = -1;
    words >> w;
    return write_messages(kind == "deliver", w);
  }
  if (kind == "first") {
    int round = 0, w = 0;
    words >> round >> w;
    return deliver_first_message(round, w);
  }
  if (kind == "reader") return hold_read_transaction();
  if (kind == "reaper") {
    std::uint32_t dead = 0;
    std::string refused;
    words >> dead >> refused;
    return reap_stale_rows(dead, refused);
  }
  if (kind == "append") {
    long round = 0;
    words >> round;
    return append_until_killed(round);
  }
  if (kind == "save") {
    int k = 0;
    words >> k;
    return save_records(k);
  }
  if (kind == "load") return load_records();
  return fail(98, "unknown role \"" + role + "\"");
}

// The body of every child; skipped when run on its own.
TEST(StressRole, Run) {
  std::optional<std::string> role = test::current_role();
  if (!role) GTEST_SKIP() << "runs only as a child of another test";
  int code = 99;
  try {
    code = run_role(*role);
  } catch (const std::exception& e) {
    fail(99, *role + ": " + e.what());
  }
  test::finish_role(code);
}

}  // namespace
}  // namespace qel
