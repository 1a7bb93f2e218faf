// The agent side against its floors: taking 100 pending rows from large
// spools against the same SQL written inline, purging a million rows, and
// frames per second into `qel recv --follow` from 8 senders against a bare
// receiver in C that only counts them. Each figure is a median or a ratio
// in one run.
//
// usage: qel_agent_bench QEL BARE_RECEIVER [--rounds N]

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/delivery.h"
#include "harness.h"
#include "platform/net.h"
#include "qel/delivery.h"
#include "qel/spool.h"
#include "qel/sync_offer.h"

namespace qel::bench {
namespace {
namespace fs = std::filesystem;

// Builds throwaway spools and child processes under one temporary home, times the library's side
// and its floor on the same input, and prints one table line per pair. The run starts with the
// frame throughput, then takes rows from a small and a large spool, then purges. Spool state lives
// on disk and not in objects: a fill writes delivered rows, and a reset must make the newest ones
// pending again before a take can find something. Failed setup calls and unexpected row counts go
// to die, so a figure is not printed for work that was not done.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: 30 samples give index 15, the
  // 16th smallest.
  return v[v.size() / 2];
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  // SQLite may fail without setting a message, hence the null test before the text is built.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    die(sql + ": " + (message ? message : "?"));
}

sqlite3* open_db(const fs::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, which holds here because a handle stays
  // on the thread that opened it.
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                          SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    die("open " + file.string());
  // Set before the first statement, so that even the switch to WAL waits up to 5 seconds for a
  // lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode='WAL'");
  exec(db, "PRAGMA busy_timeout=5000");
  return db;
}

// A spool of `rows` rows, all delivered: the state of an agent's spool after
// a long life.
void fill_spool(const fs::path& perch, int rows) {
  fs::remove_all(perch);
  // The library writes one row first so that the database and its table are the library's own; the
  // row is deleted again before the fill.
  if (!enqueue_message(perch, "s", "seed")) die("enqueue");
  sqlite3* db = open_db(perch / "spool.db");
  exec(db, "DELETE FROM messages");
  // One transaction around all the inserts: without it each row would be a commit of its own, and
  // a million of them would dominate the run.
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
                     "deferred) VALUES ('ostrel-sync-prompt', ?1, ?2, 0, 1, 0)",
                     -1, &insert, nullptr);
  const std::string body(200, 'b');
  for (int i = 0; i < rows; ++i) {
    // SQLITE_STATIC makes SQLite keep the pointer without a copy; body is not changed and outlives
    // the statement.
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    // Creation times rise by a second per row and stay in the past: the millionth row gets
    // 1700999999. A purge with age 0 therefore finds all of them old enough.
    sqlite3_bind_int64(insert, 2, 1700000000 + i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The newest 100 rows pending again.
void reset_pending(const fs::path& perch) {
  sqlite3* db = open_db(perch / "spool.db");
  // Relies on the ids being consecutive, as the fill in one go leaves them: with a largest id of
  // 10000, the rows 9901 to 10000 become pending, which is the 100 that take_row insists on.
  exec(db, "UPDATE messages SET delivered = 0 WHERE id > (SELECT max(id) FROM messages) - 100");
  sqlite3_close(db);
}

// take_pending(perch, 100) written inline: the marker, the open with the
// connection setup, one write transaction of the same statements.
int inline_take(const fs::path& perch) {
  ::unlink((perch / ".has-messages").c_str());
  sqlite3* db = open_db(perch / "spool.db");
  // IMMEDIATE takes the write lock before the SELECT, so no other writer can change the rows
  // between reading them and marking them delivered.
  exec(db, "BEGIN IMMEDIATE");
  // Shared by all three statements, with ?2 as the current time in each. A ttl of 0 never expires;
  // a row created at 1000 with a ttl of 50 stops being pending at 1050.
  const char* pending =
      "delivered = 0 AND deferred = 0 AND NOT (ttl_seconds > 0 AND created_at + ttl_seconds <= ?2)";
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     (std::string("SELECT id, from_id, body, created_at, ttl_seconds, delivered, "
                                  "deferred FROM messages WHERE ") +
                      pending + " ORDER BY id LIMIT ?1")
                         .c_str(),
                     -1, &select, nullptr);
  // Read once, so that a row cannot expire between the SELECT and the UPDATE that marks it.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  sqlite3_bind_int64(select, 1, 100);
  sqlite3_bind_int64(select, 2, now);
  std::vector<SpooledMessage> rows;
  while (sqlite3_step(select) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(select, 0),
                    reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                    reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                    sqlite3_column_int64(select, 3), sqlite3_column_int64(select, 4),
                    sqlite3_column_int64(select, 5), sqlite3_column_int64(select, 6)});
  }
  sqlite3_finalize(select);
  // ORDER BY id makes the last row the one with the largest id. When nothing was taken, 0 lies
  // below the ids SQLite hands out, so the UPDATE changes nothing.
  const std::int64_t last = rows.empty() ? 0 : rows.back().id;
  // The UPDATE marks exactly the rows just read, since the same condition up to the last id
  // selects them again. The EXISTS then asks whether pending rows remain beyond it.
  for (const char* sql : {"UPDATE messages SET delivered = 1 WHERE id <= ?1 AND ",
                          "SELECT EXISTS (SELECT 1 FROM messages WHERE id > ?1 AND "}) {
    sqlite3_stmt* stmt = nullptr;
    // The second text opens a subquery, so it alone, told apart by its first letter, needs a
    // closing parenthesis.
    std::string text = std::string(sql) + pending + (sql[0] == 'S' ? ")" : "");
    sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, last);
    sqlite3_bind_int64(stmt, 2, now);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
  }
  exec(db, "COMMIT");
  // Closing the last connection to a WAL database also checkpoints it, so this cost falls inside
  // the timed span.
  sqlite3_close(db);
  return static_cast<int>(rows.size());
}

void take_row(const fs::path& home, int rows, int rounds) {
  const fs::path perch = home / ("take-" + std::to_string(rows));
  std::fprintf(stderr, "filling a spool of %d rows...\n", rows);
  fill_spool(perch, rows);
  std::vector<double> ours, inline_sql;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      // The side that goes first changes every round: even rounds run ours and then the inline
      // SQL, odd rounds the reverse, so neither gains from its place.
      const bool ours_first = r % 2 == 0;
      reset_pending(perch);
      // Started after the reset, whose own open, update and close must not count.
      const auto start = Clock::now();
      std::size_t taken;
      if ((side == 0) == ours_first) {
        auto got = take_pending(perch, 100);
        if (!got) die(to_string(got.error()));
        taken = got->size();
        ours.push_back(ms_since(start));
      } else {
        taken = static_cast<std::size_t>(inline_take(perch));
        inline_sql.push_back(ms_since(start));
      }
      // A side that found fewer rows did less work, and its time would not compare.
      if (taken != 100) die("took " + std::to_string(taken) + " rows");
    }
  }
  std::printf("%-44s %10.2f %10.2f %8.3f\n",
              ("take_pending 100 of " + std::to_string(rows) + " rows").c_str(), median(ours),
              median(inline_sql), median(ours) / median(inline_sql));
}

// A purge uses up its rows, so each side gets a freshly filled spool and a single timed run; the
// figures in this line are not medians.
void purge_row(const fs::path& home) {
  const fs::path perch = home / "purge";
  std::fprintf(stderr, "filling a spool of 1000000 rows, twice...\n");
  fill_spool(perch, 1000000);
  auto start = Clock::now();
  auto purged = purge_spool(perch, 0);
  const double ours = ms_since(start);
  if (!purged || *purged != 1000000) die("purge");
  fill_spool(perch, 1000000);
  start = Clock::now();
  sqlite3* db = open_db(perch / "spool.db");
  // The filled rows match through delivered != 0; their ttl of 0 keeps the expiry branch out of
  // it.
  exec(db,
       "DELETE FROM messages WHERE created_at < strftime('%s','now') AND (delivered != 0 OR "
       "(ttl_seconds > 0 AND created_at + ttl_seconds <= strftime('%s','now')))");
  sqlite3_close(db);
  const double inline_sql = ms_since(start);
  std::printf("%-44s %10.2f %10.2f %8.3f\n", "purge_spool of 1000000 rows", ours, inline_sql,
              ours / inline_sql);
}

// 8 threads send `each` frames, one connection per frame as delivery does.
// A connection not made within delivery's 2 seconds is tried again, as if
// spooled and sent later; returns how many were.
int send_frames(const SocketAddress& address, int each) {
  const std::string body = sync_prompt_envelope();
  // Shared by the 8 threads, hence atomic.
  std::atomic<int> retried{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([&] {
      // The index moves on only after a successful write, so a thread ends once it has delivered
      // its share, however many attempts that takes. A failed connect or write counts as a retry
      // and the same frame is tried again.
      for (int i = 0; i < each;) {
        auto stream = tcp_connect(address, std::chrono::milliseconds(2000));
        if (stream && write_framed_message(**stream, "ostrel-sync-prompt", body))
          ++i;
        else
          ++retried;
      }
    });
  }
  for (auto& t : senders) t.join();
  return retried;
}

void frames_row(const std::string& qel, const std::string& bare, const fs::path& home) {
  constexpr int EACH = 250, TOTAL = 8 * EACH;
  ::setenv("QEL_HOME", (home / "qel-home").c_str(), 1);
  // Started after QEL_HOME is set, since the child inherits the environment of that moment.
  Child recv = spawn({qel, "recv", "--follow", "bench-owl"});
  SocketAddress address = announced_address(recv);
  auto start = Clock::now();
  int retried = 0;
  // Sending runs on a thread of its own so that this one can read the receiver's output meanwhile;
  // an unread pipe would fill up and stall the receiver.
  std::thread senders([&] { retried = send_frames(address, EACH); });
  read_messages(recv, [](std::size_t count) { return count >= static_cast<std::size_t>(TOTAL); });
  // Taken when the last message has been read, before the join, so that winding down the threads
  // does not count.
  const double ours = ms_since(start);
  senders.join();
  ::kill(recv.pid, SIGTERM);
  reap(recv);

  // The bare receiver exits by itself after TOTAL frames, 2000 here, and needs no signal.
  Child floor = spawn({bare, std::to_string(TOTAL)});
  address = announced_address(floor);
  start = Clock::now();
  // Can run on this thread: the receiver prints its one line of output only after the last frame,
  // so there is nothing to drain while sending.
  const int bare_retried = send_frames(address, EACH);
  std::string counted;
  read_until(floor.out, &counted,
             [](const std::string& s) { return s.find('\n') != std::string::npos; });
  const double bare_ms = ms_since(start);
  reap(floor);
  // 2000 frames in 400 ms print as 5000 per second. The ratio is bare time over our time, which
  // equals our rate over the floor's, so higher is better here while lower is better in the timed
  // rows.
  std::printf("%-44s %10.0f %10.0f %8.3f\n", "frames/s into recv --follow, 8 senders",
              TOTAL / ours * 1000, TOTAL / bare_ms * 1000, bare_ms / ours);
  std::printf("  (connections not made within 2 s: %d into recv, %d into the bare receiver)\n",
              retried, bare_retried);
}

int run(int argc, char** argv) {
  if (argc < 3) die("usage: qel_agent_bench QEL BARE_RECEIVER [--rounds N]");
  int rounds = 30;
  // The option is recognised only directly after the two program paths.
  if (argc >= 5 && std::string(argv[3]) == "--rounds") rounds = std::atoi(argv[4]);
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so dir holds the real name afterwards.
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/qel-agent-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) die("mkdtemp");
  const fs::path home = dir;
  std::printf("%-44s %10s %10s %8s\n", "row", "ours", "floor", "ratio");
  std::printf("%-44s %10s %10s %8s\n", "(ms, medians; frames: per second)", "", "", "");
  frames_row(argv[1], argv[2], home);
  take_row(home, 10000, rounds);
  take_row(home, 1000000, rounds);
  purge_row(home);
  fs::remove_all(home);
  return 0;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
  return qel::bench::run_main("qel_agent_bench", qel::bench::run, argc, argv);
}
