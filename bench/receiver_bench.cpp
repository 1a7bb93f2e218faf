// The receiver under many senders, against its durable floors: 8 senders,
// one connection per frame as delivery makes them, each frame the sync
// offer. For one accept queue length (the one `qel` was built with, and
// BACKLOG for the floors):
//   burst: 2,000 frames unpaced; frames per second into `qel recv --follow`
//          (counted as printed) and into qel_durable_receiver file and
//          sqlite (counted as stored), the send times, and the kernel's
//          ListenOverflows and TCPSynRetrans over the run;
//   kill:  the same senders unpaced or paced to RATE frames/s in all, the
//          receiver killed with SIGKILL halfway; lost = sends that returned
//          success and are not in the spool.
//
// usage: qel_receiver_bench QEL DURABLE_RECEIVER BACKLOG [--runs N] [--burst-only]

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/delivery.h"
#include "harness.h"
#include "platform/net.h"
#include "qel/delivery.h"
#include "qel/sync_offer.h"

namespace qel::bench {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int SENDERS = 8, EACH = 250, TOTAL = SENDERS * EACH;

// The kernel's counters of dropped SYNs, machine-wide.
struct Overflows {
  long listen = 0, syn_retrans = 0;
};

Overflows overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  Overflows o;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "ListenOverflows") o.listen = std::stol(value);
      if (name == "TCPSynRetrans") o.syn_retrans = std::stol(value);
    }
  }
  return o;
}

struct Sends {
  std::mutex mutex;
  std::vector<double> ms;  // of each send that succeeded
  std::atomic<int> acked{0};
};

// SENDERS threads send EACH frames each, `rate` frames/s in all (0: as
// fast as they can). A send is a connection, the frame, and a close; one
// whose connection is not made within delivery's 2 s is tried again when
// `retry` (as if spooled and sent later), else counted out.
void send_all(const SocketAddress& address, double rate, bool retry, Sends& sends) {
  const std::string body = sync_prompt_envelope();
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      std::vector<double> mine;
      for (int i = 0; i < EACH; ++i) {
        if (rate > 0)
          std::this_thread::sleep_until(start +
                                        std::chrono::duration<double>((i * SENDERS + s) / rate));
        const auto t = Clock::now();
        auto stream = tcp_connect(address, 2000ms);
        if (stream && write_framed_message(**stream, "ostrel-sync-prompt", body)) {
          mine.push_back(ms_since(t));
          ++sends.acked;
        } else if (retry) {
          mine.push_back(ms_since(t));
          --i;
        }
      }
      std::lock_guard lock(sends.mutex);
      sends.ms.insert(sends.ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : senders) t.join();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

long spool_rows(const fs::path& db) {
  if (!fs::exists(db)) return 0;
  sqlite3* c = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT count(*) FROM messages", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return n;
}

fs::path fresh_home(const fs::path& base) {
  static int n = 0;
  fs::path home = base / ("home-" + std::to_string(n++));
  fs::create_directories(home);
  ::setenv("QEL_HOME", home.c_str(), 1);
  return home;
}

void burst_row(const std::string& qel, const std::string& floor, const std::string& backlog,
               const fs::path& base) {
  const fs::path spool = fresh_home(base) / "owlery" / "bench-owl" / "spool.db";
  Child recv = spawn({qel, "recv", "--follow", "bench-owl"});
  SocketAddress address = announced_address(recv);
  Sends sends;
  const Overflows before = overflows();
  auto start = Clock::now();
  std::atomic<bool> finished{false};
  std::thread senders([&] {
    send_all(address, 0, true, sends);
    finished = true;
  });
  // When the last row is in the spool, apart from when it is printed.
  double stored_ms = 0;
  std::thread watch([&] {
    while (spool_rows(spool) < TOTAL && ms_since(start) < 60000) std::this_thread::sleep_for(2ms);
    stored_ms = ms_since(start);
  });
  read_messages(recv, [&](std::size_t count) {
    return count >= static_cast<std::size_t>(TOTAL) ||
           (finished && count >= static_cast<std::size_t>(sends.acked.load()));
  });
  const double ours = ms_since(start);
  senders.join();
  watch.join();
  const Overflows after = overflows();
  ::kill(recv.pid, SIGTERM);
  reap(recv);

  double floors[2];
  int i = 0;
  for (const char* mode : {"file", "sqlite"}) {
    const fs::path home = fresh_home(base);
    Child c = spawn({floor, mode, (home / "store").string(), std::to_string(TOTAL), backlog});
    SocketAddress at = announced_address(c);
    Sends floor_sends;
    start = Clock::now();
    std::thread t([&] { send_all(at, 0, true, floor_sends); });
    std::string counted;
    read_until(c.out, &counted,
               [](const std::string& s) { return s.find('\n') != std::string::npos; });
    floors[i++] = TOTAL / ms_since(start) * 1000;
    t.join();
    reap(c);
  }
  const double fps = TOTAL / ours * 1000;
  std::printf(
      "burst  backlog %5s: recv %7.0f/s (stored %7.0f/s)  file floor %7.0f/s  sqlite floor %7.0f/s  "
      "ratio %.2f  send p50 %.2f ms p99 %.2f ms max %.0f ms  overflows %ld syn-retrans %ld\n",
      backlog.c_str(), fps, TOTAL / stored_ms * 1000, floors[0], floors[1],
      fps / std::max(floors[0], floors[1]), percentile(sends.ms, 0.5), percentile(sends.ms, 0.99),
      percentile(sends.ms, 1.0), after.listen - before.listen,
      after.syn_retrans - before.syn_retrans);
}

void kill_row(const std::string& qel, const std::string& backlog, double rate,
              const fs::path& base) {
  const fs::path home = fresh_home(base);
  Child recv = spawn({qel, "recv", "--follow", "bench-owl"});
  SocketAddress address = announced_address(recv);
  std::thread drain([&] {
    char buf[65536];
    while (::read(recv.out, buf, sizeof buf) > 0) {
    }
  });
  Sends sends;
  std::thread senders([&] { send_all(address, rate, false, sends); });
  while (sends.acked < TOTAL / 2) std::this_thread::sleep_for(1ms);
  ::kill(recv.pid, SIGKILL);
  senders.join();
  drain.join();
  reap(recv);
  const long stored = spool_rows(home / "owlery" / "bench-owl" / "spool.db");
  std::printf("kill   backlog %5s, %s: %ld of %d acknowledged sends lost\n", backlog.c_str(),
              rate > 0 ? (std::to_string(static_cast<int>(rate)) + " frames/s").c_str() : "unpaced",
              sends.acked - stored, sends.acked.load());
}

int run(int argc, char** argv) {
  if (argc < 4)
    die("usage: qel_receiver_bench QEL DURABLE_RECEIVER BACKLOG [--runs N] [--burst-only]");
  int runs = 3;
  bool kills = true;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (arg == "--burst-only")
      kills = false;
    else
      die("unknown argument: " + arg);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/qel-receiver-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) die("mkdtemp");
  const fs::path base = dir;
  for (int r = 0; r < runs; ++r) burst_row(argv[1], argv[2], argv[3], base);
  for (double rate : {0.0, 800.0, 4000.0})
    for (int r = 0; kills && r < runs; ++r) kill_row(argv[1], argv[3], rate, base);
  std::fflush(stdout);
  fs::remove_all(base);
  return 0;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
  return qel::bench::run_main("qel_receiver_bench", qel::bench::run, argc, argv);
}
