// Measures the library's messaging calls against the same work written
// inline against SQLite and POSIX, and prints each pair as a ratio of
// medians. Every repetition of every benchmark is interleaved at random
// with the others, so drift of the machine during the run lands on both
// sides of a ratio alike.

#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/db.h"
#include "common/delivery.h"
#include "common/owlery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "inline_calls.h"
#include "sync/renderer.h"

namespace qel::bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string FROM_ID(SYNC_PROMPT_FROM_ID);
const std::string BODY = sync_prompt_envelope();
constexpr int BIG_SPOOL_ROWS = 100000;
constexpr int BIG_REGISTRY_AGENTS = 10000;
constexpr int BREAKDOWN_SAMPLES = 200;
const std::string LOOKUP_ID = "agent-05000";

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

void check(std::optional<DbError> error, const std::string& what) {
  if (error) die(what + ": " + to_string(*error));
}

// A fresh directory under the system's temporary directory, removed with
// its contents at the end of the run.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "qel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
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
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      die("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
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
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char buf[16384];
      ssize_t n;
      std::size_t total = 0;
      while ((n = ::read(c, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
      ::close(c);
      if (total > 4) ++frames_;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<long> frames_{0};
  std::thread thread_;
};

void run_sql(sqlite3* db, const std::string& sql) {
  if (auto error = exec_once(db, sql)) die(sql + ": " + to_string(*error));
}

// A spool of `rows` messages, the first written by the library so that the
// schema is exactly its own, the rest in one transaction.
void fill_spool(const fs::path& perch, int rows) {
  check(enqueue_message(perch, FROM_ID, BODY), "first append");
  DbError error;
  Db db = open_database(perch / "spool.db", &error);
  if (!db) die("open spool: " + to_string(error));
  run_sql(db.get(), "BEGIN");
  Stmt insert = prepare(db.get(),
                        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                        "VALUES (?1, ?2, 0, 0, 0)",
                        &error);
  if (!insert) die("prepare: " + to_string(error));
  for (int i = 1; i < rows; ++i) {
    sqlite3_bind_text(insert.get(), 1, FROM_ID.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert.get(), 2, BODY.c_str(), static_cast<int>(BODY.size()), SQLITE_STATIC);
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
  DbError error;
  Db db = open_registry(dir, &error);
  if (!db) die("open registry: " + to_string(error));
  run_sql(db.get(), "BEGIN");
  Stmt insert = prepare(
      db.get(), "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, 1, 'x')", &error);
  if (!insert) die("prepare: " + to_string(error));
  for (int i = 0; i < agents; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "agent-%05d", agents == 1 ? 5000 : i);
    sqlite3_bind_text(insert.get(), 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 2, address.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) die("fill registry failed");
    sqlite3_reset(insert.get());
  }
  insert.reset();
  run_sql(db.get(), "COMMIT");
}

long count_rows(const fs::path& spool) {
  DbError error;
  Db db = open_database(spool, &error);
  if (!db) return -1;
  Stmt count = prepare(db.get(), "SELECT COUNT(*) FROM messages", &error);
  if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return -1;
  return static_cast<long>(sqlite3_column_int64(count.get(), 0));
}

// One open connection and one autocommit INSERT per message: what the
// durable append costs without opening and closing around it.
class Floor {
 public:
  explicit Floor(const fs::path& perch) {
    DbError error;
    db_ = open_spool(perch, &error);
    if (db_) {
      insert_ = prepare(db_.get(),
                        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                        "VALUES (?1, ?2, ?3, 0, 0)",
                        &error);
    }
    if (!insert_) die("floor: " + to_string(error));
  }
  bool append() {
    sqlite3_stmt* s = insert_.get();
    sqlite3_bind_text(s, 1, FROM_ID.c_str(), static_cast<int>(FROM_ID.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, BODY.c_str(), static_cast<int>(BODY.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(::time(nullptr)));
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return ok;
  }

 private:
  Db db_;
  Stmt insert_;
};

void add(const std::string& name, std::function<bool(benchmark::State&)> call) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [call](benchmark::State& state) {
                                 for (auto _ : state) {
                                   if (!call(state)) {
                                     state.SkipWithError("the call failed");
                                     break;
                                   }
                                 }
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

// Keeps the median of every benchmark (in microseconds) while the console
// shows the usual report.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) errors_[run.run_name.function_name] = run.error_message;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // nullopt for a benchmark that was filtered out.
  std::optional<double> median(const std::string& name) const {
    if (auto e = errors_.find(name); e != errors_.end()) die(name + ": " + e->second);
    auto it = medians_.find(name);
    if (it == medians_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, std::string> errors_;
};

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

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Where the time of one append goes: the inline append, step by step.
Json breakdown(const fs::path& perch) {
  std::vector<double> steps[static_cast<int>(Step::Count)];
  std::vector<double> totals;
  for (int i = 0; i < BREAKDOWN_SAMPLES; ++i) {
    StepTimes t;
    if (!inline_append(perch.string(), FROM_ID, BODY, &t)) die("breakdown append failed");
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

void print_report(const Json& report) {
  std::printf("\n%-40s %12s %12s %8s %8s  %s\n", "row", "ours (us)", "baseline (us)", "ratio",
              "target", "");
  for (const Json& r : report["rows"]) {
    std::printf("%-40s %12.1f %12.1f %8.3f %8s  %s\n", r["row"].get<std::string>().c_str(),
                r["ours_us"].get<double>(), r["baseline_us"].get<double>(),
                r["ratio"].get<double>(),
                ("<= " + std::to_string(r["target"].get<double>()).substr(0, 4)).c_str(),
                r["met"].get<bool>() ? "met" : "MISSED");
  }
  if (report.contains("floor")) {
    const Json& floor = report["floor"];
    std::printf("\ndurable floor (one open connection, one autocommit INSERT): %.1f us;"
                " one append costs %.2f times that\n",
                floor["median_us"].get<double>(), floor["append_over_floor"].get<double>());
  }
  std::printf("\nwhere one inline append spends its time (medians of %d samples):\n",
              BREAKDOWN_SAMPLES);
  for (const Json& s : report["append_breakdown"])
    std::printf("  %-36s %10.1f us\n", s["step"].get<std::string>().c_str(),
                s["median_us"].get<double>());
  std::printf("\nSQLite %s; homes under %s\n", report["sqlite"].get<std::string>().c_str(),
              report["home"].get<std::string>().c_str());
}

int run(int argc, char** argv) {
  std::string json_path;
  // Defaults first, so that flags given on the command line override them.
  std::vector<std::string> args = {argv[0], "--benchmark_repetitions=10",
                                   "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_report_aggregates_only=true",
                                   "--benchmark_min_time=0.2"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg.starts_with("--json=")) {
      json_path = arg.substr(7);
    } else {
      args.push_back(arg);
    }
  }
  std::vector<char*> c_args;
  for (std::string& a : args) c_args.push_back(a.data());
  int c_argc = static_cast<int>(c_args.size());
  benchmark::Initialize(&c_argc, c_args.data());
  if (benchmark::ReportUnrecognizedArguments(c_argc, c_args.data())) return 2;

  ScratchDir scratch;
  const fs::path home = scratch.path() / "home";
  ::setenv("QEL_HOME", home.c_str(), 1);
  const fs::path owlery = owlery_dir();
  Listener listener;
  check(register_agent("live-ours", listener.address(), static_cast<std::uint32_t>(::getpid()),
                       "bench", owlery),
        "register live-ours");
  check(register_agent("live-base", listener.address(), static_cast<std::uint32_t>(::getpid()),
                       "bench", owlery),
        "register live-base");

  const std::string append_base = (owlery / "append-base").string();
  const fs::path append_ours = owlery / "append-ours";
  const fs::path big = scratch.path() / "growth" / "big";
  const fs::path empty = scratch.path() / "growth" / "empty";
  const fs::path registry_big = scratch.path() / "growth" / "registry-big";
  const fs::path registry_one = scratch.path() / "growth" / "registry-one";
  std::fprintf(stderr, "filling a spool of %d rows and a registry of %d agents...\n",
               BIG_SPOOL_ROWS, BIG_REGISTRY_AGENTS);
  fill_spool(big, BIG_SPOOL_ROWS);
  fill_spool(empty, 1);
  fill_registry(registry_big, BIG_REGISTRY_AGENTS, listener.address());
  fill_registry(registry_one, 1, listener.address());
  auto empty_spool = [&] {
    DbError error;
    Db db = open_database(empty / "spool.db", &error);
    return db && !exec_once(db.get(), "DELETE FROM messages");
  };
  if (!empty_spool()) die("cannot empty the small spool");
  Floor floor(scratch.path() / "floor");

  add("append/ours", [&](auto&) { return !enqueue_message(append_ours, FROM_ID, BODY); });
  add("append/baseline", [&](auto&) { return inline_append(append_base, FROM_ID, BODY); });
  add("spool_delivery/ours", [&](auto&) {
    deliver_message("spool-ours", FROM_ID, BODY);
    return true;
  });
  add("spool_delivery/baseline",
      [&](auto&) { return inline_spool_delivery("spool-base", FROM_ID, BODY); });
  add("live_delivery/ours", [&](auto&) {
    deliver_message("live-ours", FROM_ID, BODY);
    return true;
  });
  add("live_delivery/baseline",
      [&](auto&) { return inline_live_delivery("live-base", FROM_ID, BODY); });
  add("growth/append_100000_rows", [&](auto&) { return !enqueue_message(big, FROM_ID, BODY); });
  add("growth/append_empty", [&](benchmark::State& state) {
    state.PauseTiming();
    bool emptied = empty_spool();
    state.ResumeTiming();
    return emptied && !enqueue_message(empty, FROM_ID, BODY);
  });
  add("growth/lookup_10000_agents",
      [&](auto&) { return lookup_agent_address(LOOKUP_ID, registry_big).has_value(); });
  add("growth/lookup_1_agent",
      [&](auto&) { return lookup_agent_address(LOOKUP_ID, registry_one).has_value(); });
  add(FLOOR, [&](auto&) { return floor.append(); });

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A live delivery that fell back to the spool measured the wrong path.
  for (const char* owl : {"live-ours", "live-base"}) {
    if (fs::exists(owlery / owl / "spool.db")) die(std::string(owl) + " fell back to its spool");
  }
  if (reporter.median("live_delivery/ours") && listener.frames() == 0)
    die("the listener received no frame");

  Json report;
  report["rows"] = Json::array();
  for (const Row& row : ROWS) {
    std::optional<double> ours = reporter.median(row.ours);
    std::optional<double> base = reporter.median(row.baseline);
    if (!ours || !base) continue;
    report["rows"].push_back({{"row", row.label},
                              {"ours", row.ours},
                              {"baseline", row.baseline},
                              {"ours_us", *ours},
                              {"baseline_us", *base},
                              {"ratio", *ours / *base},
                              {"target", row.target},
                              {"met", *ours / *base <= row.target}});
  }
  std::optional<double> floor_us = reporter.median(FLOOR);
  std::optional<double> append_us = reporter.median("append/ours");
  if (floor_us && append_us)
    report["floor"] = {{"median_us", *floor_us}, {"append_over_floor", *append_us / *floor_us}};
  report["append_breakdown"] = breakdown(scratch.path() / "breakdown");
  report["big_spool_rows_at_end"] = count_rows(big / "spool.db");
  report["sqlite"] = sqlite3_libversion();
  report["home"] = scratch.path().string();
  print_report(report);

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
  try {
    return qel::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel_bench: %s\n", e.what());
    return 1;
  }
}
