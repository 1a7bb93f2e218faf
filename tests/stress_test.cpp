// Several processes on one qel home at once: concurrent deliveries to one
// owl, appends cut short by SIGKILL, and settings saved by several
// processes. Children are forked; they meet the parent only in the files of
// the home and in a page of shared flags.

#ifdef _WIN32
#include <gtest/gtest.h>

TEST(Stress, NeedsFork) { GTEST_SKIP() << "children are forked, and Windows has no fork"; }
#else
#include <netinet/in.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db.h"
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
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Flags the parent and its forked children all see: one anonymous shared
// page. Lock-free atomics work across processes on it.
struct Shared {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> appended{0};
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

class SharedPage {
 public:
  SharedPage() {
    void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("mmap failed");
    shared_ = new (page) Shared;
  }
  ~SharedPage() { ::munmap(shared_, sizeof(Shared)); }
  Shared* get() const { return shared_; }
  Shared* operator->() const { return shared_; }

 private:
  Shared* shared_;
};

// Polls `done` every 200 us until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs `work` in a forked child, whose exit status is what `work` returns
// (a thrown exception gives 99). The child leaves with _exit so that no
// test-framework teardown runs twice.
pid_t fork_child(const std::function<int()>& work) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int code = 99;
    try {
      code = work();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

// Waits for each child within `limit` in all; a child still running then
// is killed. Returns each child's exit code (-1 when a signal ended it).
std::vector<int> wait_children(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override { test::set_env_var("QEL_HOME", home_.path().string()); }

  test::TempDir home_;
  SharedPage shared_;
};

// ---------------------------------------------------------------------------
// Eight processes delivering to one owl at the same moment

constexpr int WRITERS = 8;
constexpr int MESSAGES_EACH = 200;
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

// The agent host reading the spool: one read transaction held open until
// the parent says stop.
int hold_read_transaction(const fs::path& spool, Shared* shared) {
  std::expected<Db, DbError> db = open_database(spool);
  if (!db || !exec_once(db->get(), "BEGIN")) return 10;
  std::expected<Stmt, DbError> count = prepare(db->get(), "SELECT COUNT(*) FROM messages");
  if (!count || sqlite3_step(count->get()) != SQLITE_ROW) return 11;
  shared->ready++;
  if (!wait_until([&] { return shared->stop.load(); }, std::chrono::seconds(120))) return 12;
  return exec_once(db->get(), "COMMIT") ? 0 : 13;
}

// Registers owls whose process is gone at an address where nothing
// listens, and delivers to each, so that delivery removes the row, over and
// over until the parent says stop.
int reap_stale_rows(std::uint32_t dead_pid, const std::string& refused, Shared* shared) {
  const fs::path owlery = owlery_dir();
  for (int n = 0; !shared->stop; ++n) {
    std::string ghost = "ghost-" + std::to_string(n);
    if (!register_agent(ghost, refused, dead_pid, "stress", owlery)) return 20;
    deliver_message(ghost, "reaper", "to a ghost");
    if (lookup_agent_address(ghost, owlery)) return 21;
    if (n == 0) shared->ready++;
  }
  return 0;
}

// The pid of a child that has ended and been reaped.
std::uint32_t reaped_pid() {
  pid_t pid = fork_child([] { return 0; });
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

// A loopback address where nothing listens: a port bound and let go again.
std::string refused_address() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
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

  std::vector<pid_t> background;
  if (c.alongside == Alongside::HostHoldingReadTransaction) {
    background.push_back(fork_child([&] { return hold_read_transaction(spool, shared_.get()); }));
  } else if (c.alongside == Alongside::StaleRowsBeingReaped) {
    std::uint32_t dead = reaped_pid();
    ASSERT_FALSE(process_alive(dead));
    std::string refused = refused_address();
    background.push_back(fork_child([&] { return reap_stale_rows(dead, refused, shared_.get()); }));
  }
  ASSERT_TRUE(wait_until([&] { return shared_->ready == static_cast<int>(background.size()); },
                         std::chrono::seconds(30)));

  std::vector<pid_t> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.push_back(fork_child([&, w] {
      if (!wait_until([&] { return shared_->go.load(); }, std::chrono::seconds(30))) return 30;
      for (int i = 0; i < MESSAGES_EACH; ++i) {
        if (c.writer == Writer::Deliver) {
          deliver_message(OWL, writer_id(w), message_body(w, i));
        } else if (auto appended = enqueue_message(perch, writer_id(w), message_body(w, i));
                   !appended) {
          std::fprintf(stderr, "writer %d append %d: %s\n", w, i,
                       to_string(appended.error()).c_str());
          return 31;
        }
      }
      return 0;
    }));
  }
  shared_->go = true;
  std::vector<int> writer_codes = wait_children(writers, std::chrono::seconds(100));
  shared_->stop = true;
  std::vector<int> background_codes = wait_children(background, std::chrono::seconds(20));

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
    ::testing::Values(
        ConcurrencyCase{"deliver", Writer::Deliver, Alongside::Nothing},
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

// ---------------------------------------------------------------------------
// Appends cut short by SIGKILL

constexpr int KILLS = 20;
constexpr long ROUND_STRIDE = 1000000;  // message numbers of round r start at r * ROUND_STRIDE

// Long enough to spill onto overflow pages, so that a row written in part
// would show.
std::string numbered_body(long n) {
  std::string tag = "<" + std::to_string(n) + ">";
  std::string body;
  while (body.size() < 6000) body += tag;
  return body;
}

TEST_F(StressTest, AppendsKilledAtRandomMomentsLeaveASoundSpool) {
  const fs::path perch = home_.path() / "owlery" / "killed-owl";
  const fs::path spool = perch / "spool.db";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);

  std::size_t stored = 0;
  for (long round = 0; round < KILLS; ++round) {
    shared_->appended = 0;
    pid_t child = fork_child([&] {
      for (long n = round * ROUND_STRIDE;; ++n) {
        if (!enqueue_message(perch, "n" + std::to_string(n), numbered_body(n))) return 40;
        shared_->appended++;
      }
    });
    ASSERT_TRUE(wait_until([&] { return shared_->appended > 0; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the appending child ended by itself, status " << status;
    const long appended = shared_->appended;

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
// The settings document saved by several processes at once

constexpr int SAVERS = 4;
constexpr int SAVES_EACH = 100;

TEST_F(StressTest, ConcurrentSavesKeepOtherMembersAndWholeDocuments) {
  const fs::path settings = home_.path() / "settings.json";
  const Json editor = {{"theme", "dark"}, {"font", {{"size", 14}, {"name", "mono"}}}};
  const Json zeta = {1, "two", nullptr, 3.5};
  test::write_all(settings,
                  Json{{"editor", editor}, {"sync", {{"state", "unset"}, {"remote_url", "initial"}}},
                       {"zeta", zeta}}
                      .dump(2));

  // A document read in part, or not at all, loads as the default record,
  // which has no remote_url; every whole document here has one.
  auto check_document = [&]() -> int {
    if (!load_sync_settings().remote_url) return 51;
    Json doc = Json::parse(test::read_all(settings), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || doc.size() != 3) return 52;
    auto key = doc.begin();
    if (key.key() != "editor" || key.value() != editor) return 53;
    if ((++key).key() != "sync" || (++key).key() != "zeta" || key.value() != zeta) return 54;
    return 0;
  };

  std::vector<pid_t> savers;
  for (int k = 0; k < SAVERS; ++k) {
    savers.push_back(fork_child([&, k] {
      if (!wait_until([&] { return shared_->go.load(); }, std::chrono::seconds(30))) return 30;
      for (int i = 0; i < SAVES_EACH; ++i) {
        SyncSettings record;
        record.state = SyncState::Enabled;
        record.remote_url = "saver-" + std::to_string(k) + "-" + std::to_string(i);
        if (!save_sync_settings(record)) return 50;
        if (int fault = check_document()) return fault;
      }
      return 0;
    }));
  }
  pid_t loader = fork_child([&] {
    while (!shared_->stop) {
      if (int fault = check_document()) return fault;
      shared_->appended++;
    }
    return 0;
  });
  shared_->go = true;
  std::vector<int> codes = wait_children(savers, std::chrono::seconds(60));
  shared_->stop = true;
  codes.push_back(wait_children({loader}, std::chrono::seconds(20))[0]);

  EXPECT_EQ(codes, std::vector<int>(SAVERS + 1, 0));
  EXPECT_GT(shared_->appended, 0) << "the loader never loaded";
  EXPECT_EQ(check_document(), 0);
  EXPECT_TRUE(load_sync_settings().remote_url->starts_with("saver-"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home_.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"settings.json"}) << "temporary files left behind";
}

}  // namespace
}  // namespace qel
#endif
