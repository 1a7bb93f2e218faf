// Measures the library's messaging calls against the same work written
// inline against SQLite and POSIX, and prints each pair as a ratio of the
// medians of single calls. The calls of a group take turns one by one, in
// an order that rotates every round: the disk's latency on a shared machine
// comes in bursts, and a burst then lands on every side of a ratio alike
// instead of on whichever side happened to be running.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db.h"
#include "harness.h"
#include "inline_calls.h"
#include "qel/delivery.h"
#include "qel/owlery.h"
#include "qel/registry.h"
#include "qel/spool.h"
#include "qel/sync_offer.h"

// Sets up spools, registries and a live listener under a scratch home, times groups of calls and
// of whole processes, and gathers everything in one JSON report that is printed and, on request,
// written to a file. A measurement is a named callable; measure turns a group of them into medians
// and quartiles keyed by name, and the row tables later find their two sides by those names. The
// home must be set before paths are derived from it, and both kinds of measurement must have
// filled the shared results before ratios are taken. Setup errors end the run instead of leaving a
// gap in the report.
extern char** environ;

namespace qel::bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string FROM_ID(SYNC_PROMPT_FROM_ID);
const std::string BODY = sync_prompt_envelope();
// Sizes of the large sides of the two growth rows; the labels in ROWS repeat these numbers as text
// and must change with them.
constexpr int BIG_SPOOL_ROWS = 100000;
constexpr int BIG_REGISTRY_AGENTS = 10000;
constexpr int BREAKDOWN_SAMPLES = 200;
// Present in both registries, as row 5000 of the large one and as the sole row of the small one,
// so both lookups find an agent.
const std::string LOOKUP_ID = "agent-05000";

// The counterpart of take for calls that return no value: an error ends the run with the label and
// the error's text.
void check(const std::expected<void, DbError>& done, const std::string& what) {
  if (!done) die(what + ": " + to_string(done.error()));
}

// The value of `result`, or the run stops with `what` and the error.
template <typename T>
T take(std::expected<T, DbError> result, const std::string& what) {
  if (!result) die(what + ": " + to_string(result.error()));
  return std::move(*result);
}

// A fresh directory under the system's temporary directory, removed with
// its contents at the end of the run.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp needs a writable buffer ending in six X and writes the chosen name into it.
    std::string pattern = (fs::temp_directory_path() / "qel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A running agent's listener on 127.0.0.1: accepts one connection at a
// time and reads it to the end.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // The port is left at 0, so the kernel picks a free one, and getsockname writes it back into
    // the same structure.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      die("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and the port is known.
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    // Joined before the descriptor is closed: otherwise its number could be reused while the
    // thread still accepts on it.
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  long frames() const { return frames_; }

 private:
  void serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These two errors concern a signal or a single aborted connection, so accepting goes on.
        // Other errors, among them the one that follows the shutdown in the destructor, end the
        // thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char buf[16384];
      ssize_t n;
      std::size_t total = 0;
      while ((n = ::read(c, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
      ::close(c);
      // A frame starts with a 4-byte length, so more than 4 bytes means that payload arrived. The
      // count goes up once per connection, however many frames it carried.
      if (total > 4) ++frames_;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Written by the serving thread and read by the benchmark's own.
  std::atomic<long> frames_{0};
  std::thread thread_;
};

// The statement doubles as the label of the error message.
void run_sql(sqlite3* db, const std::string& sql) { check(exec_once(db, sql), sql); }

// A spool of `rows` messages, the first written by the library so that the
// schema is exactly its own, the rest in one transaction.
void fill_spool(const fs::path& perch, int rows) {
  check(enqueue_message(perch, FROM_ID, BODY), "first append");
  Db db = take(open_database(perch / "spool.db"), "open spool");
  run_sql(db.get(), "BEGIN");
  Stmt insert = take(prepare(db.get(),
                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                             "deferred) VALUES (?1, ?2, 0, 0, 0)"),
                     "prepare");
  // Starts at 1 because the library has already written the first row; with rows equal to 1 the
  // loop adds nothing.
  for (int i = 1; i < rows; ++i) {
    sqlite3_bind_text(insert.get(), 1, FROM_ID.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert.get(), 2, BODY.c_str(), static_cast<int>(BODY.size()), SQLITE_STATIC);
    // Checked on every row, so a spool smaller than its label says cannot slip into the figures.
    if (sqlite3_step(insert.get()) != SQLITE_DONE) die("fill spool failed");
    sqlite3_reset(insert.get());
  }
  insert.reset();
  run_sql(db.get(), "COMMIT");
}

// A registry of `agents` rows named agent-00000, agent-00001, ...; with one
// agent, that one is LOOKUP_ID.
void fill_registry(const fs::path& dir, int agents, const std::string& address) {
  fs::create_directories(dir);
  Db db = take(open_registry(dir), "open registry");
  run_sql(db.get(), "BEGIN");
  Stmt insert = take(
      prepare(db.get(), "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, 1, 'x')"),
      "prepare");
  for (int i = 0; i < agents; ++i) {
    char id[32];
    // Five digits with leading zeros: index 42 becomes agent-00042, and the single agent of a
    // small registry becomes agent-05000.
    std::snprintf(id, sizeof id, "agent-%05d", agents == 1 ? 5000 : i);
    // TRANSIENT makes SQLite copy the id, whose buffer is rewritten on each pass; the address
    // below outlives the loop and needs no copy.
    sqlite3_bind_text(insert.get(), 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 2, address.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) die("fill registry failed");
    sqlite3_reset(insert.get());
  }
  insert.reset();
  run_sql(db.get(), "COMMIT");
}

// Returns -1 on failure instead of ending the run: the count is an extra in the report, read after
// the measurements are done.
long count_rows(const fs::path& spool) {
  std::expected<Db, DbError> db = open_database(spool);
  if (!db) return -1;
  std::expected<Stmt, DbError> count = prepare(db->get(), "SELECT COUNT(*) FROM messages");
  if (!count || sqlite3_step(count->get()) != SQLITE_ROW) return -1;
  return static_cast<long>(sqlite3_column_int64(count->get(), 0));
}

// One open connection and one autocommit INSERT per message: what the
// durable append costs without opening and closing around it.
class Floor {
 public:
  explicit Floor(const fs::path& perch) {
    db_ = take(open_spool(perch), "floor");
    insert_ = take(prepare(db_.get(),
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                           "deferred) VALUES (?1, ?2, ?3, 0, 0)"),
                   "floor");
  }
  // Outside an explicit transaction each step commits by itself, so a call pays for one durable
  // write and nothing around it.
  bool append() {
    sqlite3_stmt* s = insert_.get();
    sqlite3_bind_text(s, 1, FROM_ID.c_str(), static_cast<int>(FROM_ID.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, BODY.c_str(), static_cast<int>(BODY.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(::time(nullptr)));
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    // Reset even after a failed step, since a statement must be reset before it can be bound
    // again.
    sqlite3_reset(s);
    return ok;
  }

 private:
  Db db_;
  // Declared after the connection and so destroyed before it, as a statement has to go before its
  // database closes.
  Stmt insert_;
};

// One call under measurement. `prepare`, when set, runs untimed before
// every timed call.
struct Subject {
  std::string name;
  // Returning false ends the whole run, so a failed call never enters the samples.
  std::function<bool()> call;
  std::function<bool()> prepare;
};

// Interpolates between the two nearest ranks. For 10, 20, 30, 40 and p 0.25 the position is 0.75,
// which gives 10 + 10 * 0.75 = 17.5; p 0.5 gives 25. The list must not be empty, and it is passed
// by value because sorting reorders it.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  double at = p * static_cast<double>(v.size() - 1);
  auto low = static_cast<std::size_t>(at);
  // Capped for the position at the very end, for example with a single sample, where there is no
  // next value.
  std::size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

double median_of(const std::vector<double>& v) { return percentile(v, 0.5); }

// Times `rounds` calls of every subject of a group, one call of each per
// round, the order rotating each round. Returns per subject the median and
// quartiles of single calls, in microseconds.
Json measure(const std::vector<Subject>& group, int rounds, int warmups = 3) {
  const std::size_t n = group.size();
  std::vector<std::vector<double>> samples(n);
  auto timed = [](const Subject& subject) {
    // Runs before the clock starts, so its cost stays out of the sample.
    if (subject.prepare && !subject.prepare()) die(subject.name + ": preparing failed");
    auto start = std::chrono::steady_clock::now();
    bool ok = subject.call();
    auto end = std::chrono::steady_clock::now();
    // Tested after the second clock reading, so the check is not part of the time.
    if (!ok) die(subject.name + ": the call failed");
    return std::chrono::duration<double, std::micro>(end - start).count();
  };
  for (const Subject& subject : group) {
    for (int i = 0; i < warmups; ++i) timed(subject);  // files created, caches warm
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < n; ++k) {
      // With three subjects, round 0 runs them as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2, 0,
      // 1.
      std::size_t s = (static_cast<std::size_t>(round) + k) % n;
      samples[s].push_back(timed(group[s]));
    }
  }
  Json out = Json::object();
  for (std::size_t s = 0; s < n; ++s) {
    // Keyed by name, and the callers merge the groups into one object, so a name used twice would
    // overwrite the earlier result.
    out[group[s].name] = {{"median_us", median_of(samples[s])},
                          {"p25_us", percentile(samples[s], 0.25)},
                          {"p75_us", percentile(samples[s], 0.75)},
                          {"calls", samples[s].size()}};
  }
  return out;
}

// ---------------------------------------------------------------------------
// Whole processes: the qel command against what a user could run instead

constexpr int BIG_LISTING_ROWS = 1000000;
// Few rounds, because one listing already walks a million rows.
constexpr int BIG_LISTING_ROUNDS = 3;
// 100 shifted by 20 bits is 104857600 bytes, or 100 MiB.
constexpr std::size_t BIG_BODY_BYTES = 100u << 20;
constexpr int BIG_BODY_RUNS = 3;
constexpr double BIG_BODY_PEAK_TARGET = 1.3;
// The query qel spool --json runs, given to the sqlite3 shell as well.
constexpr const char* JSON_LISTING_SQL =
    "SELECT * FROM messages WHERE id >= (SELECT min(id) FROM "
    "(SELECT id FROM messages ORDER BY id DESC LIMIT -1)) ORDER BY id";

// Runs `argv` (looked up on PATH) to its end with standard input from
// `input` and standard output on /dev/null, and returns its peak resident
// size in bytes. A start that fails or an exit status other than 0 ends the
// benchmark.
long run_child(const std::vector<std::string>& argv, const char* input = "/dev/null") {
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; the strings belong to the caller's vector and stay
  // alive through the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output are replaced, while standard error stays inherited, so a failing
  // child can still say why.
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly and does not report through errno.
  if (rc != 0) die("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  // wait4 is used for the resource usage it gives for this one child. A signal can interrupt the
  // wait, which is then simply repeated.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("cannot wait for " + argv[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  // Linux reports ru_maxrss in units of 1024 bytes: 2048 becomes 2097152.
  return usage.ru_maxrss * 1024L;
}

// The call drops the peak size and always returns true, because run_child ends the benchmark
// itself when the child fails. The time thus covers start, work and exit of the process.
Subject process(std::string name, std::vector<std::string> argv) {
  return {std::move(name),
          [argv = std::move(argv)] {
            run_child(argv);
            return true;
          },
          {}};
}

// The INSERT of the spool as one SQL text, the body a quoted literal.
std::string insert_sql_text() {
  std::string sql =
      "PRAGMA journal_mode='WAL'; PRAGMA busy_timeout=5000; "
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
      "VALUES ('" +
      FROM_ID + "', '";
  for (char c : BODY) {
    // A quote inside an SQL literal is written twice: it's becomes it''s.
    if (c == '\'') sql += '\'';
    sql += c;
  }
  return sql + "', unixepoch(), 0, 0);";
}

struct ProcessPaths {
  std::string qel;
  std::string floor;
  std::string client;
  std::string same_work;
  std::string empty;
};

// Times the qel command as a whole process against the sqlite3 shell and
// the C floors, each group interleaved like the calls above, into `calls`,
// and returns its peak memory with a large body.
Json measure_processes(const fs::path& scratch, const Listener& listener, const ProcessPaths& paths,
                       int rounds, int big_rows, Json& calls) {
  // Follows the QEL_HOME that run has set; the children inherit the same variable and so work in
  // the same directories.
  const fs::path owlery = owlery_dir();
  const std::string port = listener.address().substr(listener.address().rfind(':') + 1);
  // Registered under this process's own pid, which stays alive for the whole run.
  check(register_agent("process-live", listener.address(), static_cast<std::uint32_t>(::getpid()),
                       "bench", owlery),
        "register process-live");
  // The shell's INSERT expects the table to exist, so the library creates the database with a
  // first message.
  check(enqueue_message(owlery / "process-shell", FROM_ID, BODY), "first append of the shell");
  const fs::path floor_dir = scratch / "process-floor";
  fs::create_directories(floor_dir);
  std::fprintf(stderr, "filling a spool of %d rows for the listings...\n", big_rows);
  fill_spool(owlery / "process-listing", big_rows);
  const std::string listing_db = (owlery / "process-listing" / "spool.db").string();

  // A group holds the programs that are compared with one another, so that they take turns under
  // the same conditions. No agent named process-spool is registered here, so a send to it goes to
  // a spool, while process-live has the listener's address.
  const std::vector<std::vector<Subject>> groups = {
      {process("process/send_spool", {paths.qel, "send", "--from", FROM_ID, "process-spool", BODY}),
       process("process/sqlite3_insert",
               {"sqlite3", "-batch", "-init", "/dev/null",
                (owlery / "process-shell" / "spool.db").string(), insert_sql_text()}),
       process("process/durable_floor", {paths.floor, floor_dir.string(), BODY}),
       process("process/same_work_send", {paths.same_work, FROM_ID, "process-same-work", BODY})},
      {process("process/home", {paths.qel, "home"}),
       process("process/empty_program", {paths.empty})},
      {process("process/send_live", {paths.qel, "send", "--from", FROM_ID, "process-live", BODY}),
       process("process/c_client", {paths.client, port, FROM_ID, BODY})},
  };
  for (const auto& group : groups) {
    std::fprintf(stderr, "measuring %s and its group, %d rounds...\n", group[0].name.c_str(),
                 rounds);
    calls.update(measure(group, rounds));
  }
  std::fprintf(stderr, "measuring the listings of %d rows, %d rounds...\n", big_rows,
               BIG_LISTING_ROUNDS);
  // Measured apart from the groups above, with a single warm-up and fewer rounds, because of the
  // size of the listing.
  calls.update(
      measure({process("process/spool_json", {paths.qel, "spool", "--json", "process-listing"}),
               process("process/sqlite3_json", {"sqlite3", "-batch", "-init", "/dev/null", "-json",
                                                listing_db, JSON_LISTING_SQL})},
              BIG_LISTING_ROUNDS, 1));
  // A spool file here means that at least one send did not reach the listener, and the time would
  // then be that of a spooled send.
  if (fs::exists(owlery / "process-live" / "spool.db")) die("the live send fell back to its spool");

  const fs::path big_body = scratch / "big-body";
  {
    // The block closes the file, and so flushes it, before its size is read.
    std::ofstream out(big_body, std::ios::binary);
    // At most 1023 bytes of the envelope and a newline. The loop below stops at or just past 100
    // MiB, depending on the line's length, so later steps use the real file size and not the
    // constant.
    const std::string line = BODY.substr(0, 1023) + '\n';
    for (std::size_t written = 0; written < BIG_BODY_BYTES; written += line.size())
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!out) die("cannot write the large body");
  }
  std::fprintf(stderr, "measuring the peak memory of %d sends of a %zu-byte body...\n",
               BIG_BODY_RUNS, static_cast<std::size_t>(fs::file_size(big_body)));
  std::vector<double> peaks;
  // No body argument is passed here: the large file is the child's standard input.
  for (int i = 0; i < BIG_BODY_RUNS; ++i)
    peaks.push_back(static_cast<double>(
        run_child({paths.qel, "send", "--from", FROM_ID, "process-big"}, big_body.c_str())));
  const double body = static_cast<double>(fs::file_size(big_body));
  // Peak memory per byte of body: a peak of 125 MiB for a body of 100 MiB gives 1.25, which is
  // within the target of 1.3.
  const double ratio = median_of(peaks) / body;
  return {{"peak_bytes", median_of(peaks)}, {"body_bytes", body},
          {"runs", BIG_BODY_RUNS},          {"ratio", ratio},
          {"target", BIG_BODY_PEAK_TARGET}, {"met", ratio <= BIG_BODY_PEAK_TARGET}};
}

// One comparison of the report. Both names must be keys that measure has stored, and the target is
// the largest ratio of ours to baseline that still counts as met.
struct Row {
  const char* label;
  const char* ours;
  const char* baseline;
  double target;
};

const Row ROWS[] = {
    {"append", "append/ours", "append/baseline", 1.05},
    {"spool delivery", "spool_delivery/ours", "spool_delivery/baseline", 1.10},
    {"live delivery", "live_delivery/ours", "live_delivery/baseline", 1.10},
    {"growth: spool of 100,000 rows vs empty", "growth/append_100000_rows", "growth/append_empty",
     1.5},
    {"growth: registry of 10,000 vs 1 agent", "growth/lookup_10000_agents", "growth/lookup_1_agent",
     1.5},
};
const char* const FLOOR = "floor/open_connection_insert";

// A spooled send should come near the durable file and beat the shell.
const Row PROCESS_ROWS[] = {
    {"send to the spool vs C durable file", "process/send_spool", "process/durable_floor", 1.3},
    {"send to the spool vs sqlite3 INSERT", "process/send_spool", "process/sqlite3_insert", 1.0},
    {"send to the spool vs the same work in C", "process/send_spool", "process/same_work_send",
     1.10},
    {"qel home vs an empty C program", "process/home", "process/empty_program", 1.3},
    {"send live vs C client", "process/send_live", "process/c_client", 1.6},
    {"spool --json vs sqlite3 -json", "process/spool_json", "process/sqlite3_json", 1.2},
};

// Where the time of one append goes: the inline append, step by step.
Json breakdown(const fs::path& perch) {
  // One list of samples per step, indexed by the numeric value of Step, whose Count serves as the
  // number of steps.
  std::vector<double> steps[static_cast<int>(Step::Count)];
  std::vector<double> totals;
  for (int i = 0; i < BREAKDOWN_SAMPLES; ++i) {
    StepTimes t;
    if (!inline_append(perch.string(), FROM_ID, BODY, &t)) die("breakdown append failed");
    // The total is summed per call and gets its own median, so the last line of the table need not
    // equal the sum of the lines above it.
    double total = 0;
    for (int s = 0; s < static_cast<int>(Step::Count); ++s) {
      double us = std::chrono::duration<double, std::micro>(t.of[s]).count();
      steps[s].push_back(us);
      total += us;
    }
    totals.push_back(total);
  }
  Json out = Json::array();
  for (int s = 0; s < static_cast<int>(Step::Count); ++s)
    out.push_back({{"step", step_name(static_cast<Step>(s))}, {"median_us", median_of(steps[s])}});
  out.push_back({{"step", "one append, in all"}, {"median_us", median_of(totals)}});
  return out;
}

// Each row of `rows` as the ratio of the medians of its two subjects.
template <std::size_t N>
Json ratio_rows(const Row (&rows)[N], const Json& calls) {
  // Reads the medians from the merged results, so the groups behind these rows must have been
  // measured before.
  auto median = [&](const char* name) { return calls[name]["median_us"].get<double>(); };
  Json out = Json::array();
  for (const Row& row : rows) {
    double ratio = median(row.ours) / median(row.baseline);
    out.push_back({{"row", row.label},
                   {"ours", row.ours},
                   {"baseline", row.baseline},
                   {"ours_us", median(row.ours)},
                   {"baseline_us", median(row.baseline)},
                   {"ratio", ratio},
                   {"target", row.target},
                   {"met", ratio <= row.target}});
  }
  return out;
}

std::string target_text(double target) { return "<= " + std::to_string(target).substr(0, 4); }

void print_rows(const Json& rows, const char* heading) {
  std::printf("%-40s %11s %13s %8s %8s\n", heading, "ours (us)", "baseline (us)", "ratio",
              "target");
  for (const Json& r : rows) {
    std::printf("%-40s %11.1f %13.1f %8.3f %8s  %s\n", r["row"].get<std::string>().c_str(),
                r["ours_us"].get<double>(), r["baseline_us"].get<double>(),
                r["ratio"].get<double>(), target_text(r["target"].get<double>()).c_str(),
                r["met"].get<bool>() ? "met" : "MISSED");
  }
}

void print_report(const Json& report) {
  print_rows(report["rows"], "row (medians of single calls)");
  std::printf("\n");
  print_rows(report["process_rows"], "whole process (medians of single runs)");
  const Json& peak = report["big_body_peak"];
  // Dividing by 2 to the 20th turns bytes into MiB.
  std::printf("%-40s %8.1f MiB %9.1f MiB %8.3f %8s  %s\n", "peak memory of a send vs its body",
              peak["peak_bytes"].get<double>() / (1 << 20),
              peak["body_bytes"].get<double>() / (1 << 20), peak["ratio"].get<double>(),
              target_text(BIG_BODY_PEAK_TARGET).c_str(),
              peak["met"].get<bool>() ? "met" : "MISSED");
  const Json& floor = report["floor"];
  std::printf(
      "\ndurable floor (one open connection, one autocommit INSERT): %.1f us;"
      " one append costs %.2f times that\n",
      floor["median_us"].get<double>(), floor["append_over_floor"].get<double>());
  std::printf("\nwhere one inline append spends its time (medians of %d calls):\n",
              BREAKDOWN_SAMPLES);
  for (const Json& step : report["append_breakdown"])
    std::printf("  %-36s %10.1f us\n", step["step"].get<std::string>().c_str(),
                step["median_us"].get<double>());
  std::printf("\nspread of single calls (us):\n");
  // The JSON type keeps insertion order, so the lines appear in the order in which the groups were
  // measured.
  for (const auto& [name, m] : report["calls"].items())
    std::printf("  %-36s p25 %9.1f  median %9.1f  p75 %9.1f  (%d calls)\n", name.c_str(),
                m["p25_us"].get<double>(), m["median_us"].get<double>(), m["p75_us"].get<double>(),
                m["calls"].get<int>());
  std::printf("\nSQLite %s; homes under %s\n", report["sqlite"].get<std::string>().c_str(),
              report["home"].get<std::string>().c_str());
}

int run(int argc, char** argv) {
  std::string json_path;
  int rounds = 500;
  int listing_rows = BIG_LISTING_ROWS;
  // The defaults are set when the benchmark is built; the --qel option replaces the first of them
  // and leaves the comparison programs alone.
  ProcessPaths paths = {QEL_CLI, QEL_DURABLE_FLOOR, QEL_FRAME_CLIENT, QEL_SAME_WORK_SEND,
                        QEL_EMPTY_PROGRAM};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option without its value fails this kind of test and ends in the usage text with status
    // 2, as does a count that is not above 0, such as --rounds 0.
    if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--listing-rows" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      listing_rows = std::atoi(argv[++i]);
    } else if (arg == "--qel" && i + 1 < argc) {
      paths.qel = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: qel_bench [--rounds N] [--listing-rows N] [--qel PATH] [--json FILE]\n");
      return 2;
    }
  }

  // Declared first and so destroyed last: the listener is stopped and the floor's database closed
  // before the directory is removed.
  ScratchDir scratch;
  const fs::path home = scratch.path() / "home";
  ::setenv("QEL_HOME", home.c_str(), 1);
  // Asked for after QEL_HOME is set, so that the agents and spools land in the scratch home.
  const fs::path owlery = owlery_dir();
  // Starts a thread, so it comes after setenv, which must not run while other threads may read the
  // environment.
  Listener listener;
  // Each side delivers to an agent of its own, with the same listener behind both.
  for (const char* owl : {"live-ours", "live-base"}) {
    check(register_agent(owl, listener.address(), static_cast<std::uint32_t>(::getpid()), "bench",
                         owlery),
          std::string("register ") + owl);
  }

  const fs::path append_ours = owlery / "append-ours";
  const std::string append_base = (owlery / "append-base").string();
  const fs::path big = scratch.path() / "growth" / "big";
  const fs::path empty = scratch.path() / "growth" / "empty";
  const fs::path registry_big = scratch.path() / "growth" / "registry-big";
  const fs::path registry_one = scratch.path() / "growth" / "registry-one";
  std::fprintf(stderr, "filling a spool of %d rows and a registry of %d agents...\n",
               BIG_SPOOL_ROWS, BIG_REGISTRY_AGENTS);
  fill_spool(big, BIG_SPOOL_ROWS);
  // One row, written by the library, is enough to create the database that empty_spool clears
  // later.
  fill_spool(empty, 1);
  fill_registry(registry_big, BIG_REGISTRY_AGENTS, listener.address());
  fill_registry(registry_one, 1, listener.address());
  Floor floor(scratch.path() / "floor");

  // Runs untimed before each append to the small spool, so that the append always meets an empty
  // table instead of the rows of earlier rounds.
  auto empty_spool = [&] {
    std::expected<Db, DbError> db = open_database(empty / "spool.db");
    return db && exec_once(db->get(), "DELETE FROM messages");
  };
  auto deliver = [](const char* owl) {
    return [owl] {
      // The outcome is not looked at here; for the live agent, the spool and frame checks after
      // the measurements show which path was taken.
      deliver_message(owl, FROM_ID, BODY);
      return true;
    };
  };
  // The callables refer to local variables of this function, which outlive the groups. The first
  // name of a group also labels it in the progress output.
  const std::vector<std::vector<Subject>> groups = {
      {{"append/ours", [&] { return enqueue_message(append_ours, FROM_ID, BODY).has_value(); }, {}},
       {"append/baseline", [&] { return inline_append(append_base, FROM_ID, BODY); }, {}},
       {FLOOR, [&] { return floor.append(); }, {}}},
      {{"spool_delivery/ours", deliver("spool-ours"), {}},
       {"spool_delivery/baseline",
        [] { return inline_spool_delivery("spool-base", FROM_ID, BODY); },
        {}}},
      {{"live_delivery/ours", deliver("live-ours"), {}},
       {"live_delivery/baseline",
        [] { return inline_live_delivery("live-base", FROM_ID, BODY); },
        {}}},
      {{"growth/append_100000_rows",
        [&] { return enqueue_message(big, FROM_ID, BODY).has_value(); },
        {}},
       {"growth/append_empty", [&] { return enqueue_message(empty, FROM_ID, BODY).has_value(); },
        empty_spool}},
      {{"growth/lookup_10000_agents",
        [&] { return lookup_agent_address(LOOKUP_ID, registry_big).has_value(); },
        {}},
       {"growth/lookup_1_agent",
        [&] { return lookup_agent_address(LOOKUP_ID, registry_one).has_value(); },
        {}}},
  };
  Json calls = Json::object();
  for (const auto& group : groups) {
    std::fprintf(stderr, "measuring %s and its group, %d rounds...\n", group[0].name.c_str(),
                 rounds);
    calls.update(measure(group, rounds));
  }

  // A live delivery that fell back to the spool measured the wrong path.
  for (const char* owl : {"live-ours", "live-base"}) {
    if (fs::exists(owlery / owl / "spool.db")) die(std::string(owl) + " fell back to its spool");
  }
  // Complements the test above: a missing spool alone would not show that frames really arrived.
  if (listener.frames() == 0) die("the listener received no frame");

  // Adds the process results to calls as well, so it has to run before the ratios of PROCESS_ROWS
  // are taken.
  const Json peak = measure_processes(scratch.path(), listener, paths, rounds, listing_rows, calls);

  auto median = [&](const char* name) { return calls[name]["median_us"].get<double>(); };
  Json report;
  report["rows"] = ratio_rows(ROWS, calls);
  report["process_rows"] = ratio_rows(PROCESS_ROWS, calls);
  report["big_body_peak"] = peak;
  // How many times the bare insert one whole append costs: 300 us against 200 us gives 1.5.
  report["floor"] = {{"median_us", median(FLOOR)},
                     {"append_over_floor", median("append/ours") / median(FLOOR)}};
  // Uses a directory of its own, so its appends do not touch the spools compared above.
  report["append_breakdown"] = breakdown(scratch.path() / "breakdown");
  report["calls"] = calls;
  // Shows how far the large spool moved during the run: with 500 rounds and 3 warm-ups, 503 timed
  // and untimed appends went into it.
  report["big_spool_rows_at_end"] = count_rows(big / "spool.db");
  report["sqlite"] = sqlite3_libversion();
  report["qel"] = paths.qel;
  report["home"] = scratch.path().string();
  print_report(report);

  // Written after the report is printed, so the figures are on screen even when the file cannot be
  // written.
  if (!json_path.empty()) {
    std::ofstream out(json_path);
    out << report.dump(2) << '\n';
    if (!out) die("cannot write " + json_path);
  }
  return 0;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
  return qel::bench::run_main("qel_bench", qel::bench::run, argc, argv);
}
