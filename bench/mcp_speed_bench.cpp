// `qel mcp` against `qel recv --follow` receiving the same messages, driven
// over its standard input and output by a minimal JSON-RPC client:
//
//   drain: 8 senders send 2,000 frames unpaced (a connection per frame, as
//          delivery makes them) while a wait_for_messages loop (limit 20,
//          each wait sent once the last was answered) takes them; messages
//          per second handed over, from the burst's start to the last one,
//          against `recv --follow` printing the same burst. Both sides count
//          what came as it comes by a scan of the text (for the follower
//          each "from: ", for the server each message's start); the answers
//          are parsed whole and checked only after the clock stops, since a
//          parse of this program's JSON library takes about as long as the
//          server's own work on each answer;
//   wake:  one wait_for_messages pending, one `qel send` process; from the
//          send's exit (the message handed over) to the wait's answer,
//          against the same send to `recv --follow` until it prints. The two
//          sides take turns round by round, the first of each round in turn.
//
// usage: qel_mcp_speed_bench QEL [--runs N] [--rounds N] [--drain-only|--wake-only]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

extern char** environ;

namespace qel::bench {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int SENDERS = 8, EACH = 250, TOTAL = SENDERS * EACH;
constexpr int WAIT_LIMIT = 20;
const std::string BODY(1341, 'x');  // the size of the sync offer

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `qel mcp` with all three streams on pipes, and what it wrote not yet
// taken as lines.
struct Server {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string pending;
  std::int64_t next_id = 1;
};

Server start_server(const std::string& qel, const std::string& owl) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv = {qel, "mcp", "--owl", owl};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  Server s;
  if (posix_spawn(&s.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    die("cannot start " + qel);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  s.in = in[1];
  s.out = out[0];
  s.err = err[0];
  return s;
}

void write_line(Server& s, const Json& message) {
  const std::string line = message.dump() + "\n";
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(s.in, line.data() + at, line.size() - at);
    if (n <= 0) die("cannot write to qel mcp");
    at += static_cast<std::size_t>(n);
  }
}

std::int64_t request(Server& s, const std::string& method, Json params) {
  const std::int64_t id = s.next_id++;
  write_line(s,
             {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  return id;
}

// The next whole line the server wrote, if one is there without reading.
std::optional<std::string> take_line(Server& s) {
  const std::size_t end = s.pending.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = s.pending.substr(0, end);
  s.pending.erase(0, end + 1);
  return line;
}

// Of a line, the top object's id and the name of the member after it
// ("result" or "error"), read no further than that: the id comes first.
class Envelope : public nlohmann::json_sax<Json> {
 public:
  Json id = nullptr;
  std::string after_id;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (seen_id_) {
      after_id = name;
      return false;  // all that is wanted
    }
    at_id_ = name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value(Json v) {
    if (at_id_ && depth_ == 1) {
      id = std::move(v);
      seen_id_ = true;
    }
    at_id_ = false;
    return true;
  }
  int depth_ = 0;
  bool at_id_ = false, seen_id_ = false;
};

// Reads what the server has written so far into `pending` (one read).
void read_some(Server& s) {
  char buf[1 << 16];
  const ssize_t n = ::read(s.out, buf, sizeof buf);
  if (n <= 0) die("qel mcp ended its output");
  s.pending.append(buf, static_cast<std::size_t>(n));
}

// Whether `line` answers request `id`; it stops the run when that is an error.
bool answers(const std::string& line, std::int64_t id) {
  Envelope envelope;
  (void)Json::sax_parse(line, &envelope, nlohmann::detail::input_format_t::json, false);
  if (envelope.id != id) return false;
  if (envelope.after_id != "result") die("qel mcp answered an error: " + line);
  return true;
}

// The line of the answer to request `id`, notifications passed over,
// within a minute.
std::string answer_line(Server& s, std::int64_t id) {
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    while (auto line = take_line(s))
      if (answers(*line, id)) return std::move(*line);
    if (Clock::now() > deadline) die("no answer from qel mcp within a minute");
    pollfd p{s.out, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) read_some(s);
  }
}

Json answer(Server& s, std::int64_t id) { return Json::parse(answer_line(s, id)); }

void initialize(Server& s) {
  (void)answer(s, request(s, "initialize",
                          {{"protocolVersion", "2025-06-18"},
                           {"capabilities", Json::object()},
                           {"clientInfo", {{"name", "qel-bench"}, {"version", "1"}}}}));
  write_line(s, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

std::int64_t wait_request(Server& s, int limit) {
  return request(
      s, "tools/call",
      {{"name", "wait_for_messages"}, {"arguments", {{"timeout_seconds", 30}, {"limit", limit}}}});
}

std::size_t messages_in(const Json& answer) {
  return answer["result"]["structuredContent"]["messages"].size();
}

// The messages of an answer line, counted as the line comes: each starts
// {"id": in the structured content (escaped in its text, and the envelope's
// id follows a comma). Checked against the parsed answers afterwards.
std::size_t messages_counted(const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = line.find("{\"id\":", at)) != std::string::npos; ++at) ++count;
  return count;
}

void stop_server(Server& s) {
  ::close(s.in);  // the end of input ends it
  ::waitpid(s.pid, nullptr, 0);
  ::close(s.out);
  ::close(s.err);
}

// SENDERS threads send EACH frames each, unpaced; a send not taken within
// delivery's 2 s is tried again.
void send_burst(const SocketAddress& address) {
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s)
    senders.emplace_back([&] {
      for (int i = 0; i < EACH; ++i) {
        auto stream = tcp_connect(address, 2000ms);
        if (!stream || !write_framed_message(**stream, "bench-sender", BODY)) --i;
      }
    });
  for (auto& t : senders) t.join();
}

fs::path fresh_home(const fs::path& base) {
  static int n = 0;
  fs::path home = base / ("home-" + std::to_string(n++));
  fs::create_directories(home);
  ::setenv("QEL_HOME", home.c_str(), 1);
  return home;
}

// Messages per second through a wait loop of `qel mcp`.
double drain_mcp(const std::string& qel, const fs::path& base, double* answers_out) {
  fresh_home(base);
  Server s = start_server(qel, "bench-owl");
  Child announcer{s.pid, s.out, s.err};
  const SocketAddress address = announced_address(announcer);
  initialize(s);
  std::int64_t id = wait_request(s, WAIT_LIMIT);
  const auto start = Clock::now();
  std::thread senders([&] { send_burst(address); });
  std::size_t got = 0;
  std::vector<std::string> lines;
  while (got < static_cast<std::size_t>(TOTAL)) {
    lines.push_back(answer_line(s, id));
    got += messages_counted(lines.back());
    if (got < static_cast<std::size_t>(TOTAL)) id = wait_request(s, WAIT_LIMIT);
  }
  const double ms = ms_since(start);
  senders.join();
  stop_server(s);
  std::size_t parsed = 0;
  for (const std::string& line : lines) {
    const Json a = Json::parse(line);
    for (const Json& m : a["result"]["structuredContent"]["messages"])
      if (m["body"] != BODY || m["from"] != "bench-sender") die("a message changed on the way");
    if (Json::parse(a["result"]["content"][0]["text"].get<std::string>()) !=
        a["result"]["structuredContent"])
      die("an answer's text is not its structured content");
    parsed += messages_in(a);
  }
  if (parsed != got) die("counted " + std::to_string(got) + ", parsed " + std::to_string(parsed));
  if (got != static_cast<std::size_t>(TOTAL)) die("qel mcp handed over " + std::to_string(got));
  *answers_out = static_cast<double>(lines.size());
  return TOTAL / ms * 1000;
}

// Messages per second printed by `qel recv --follow`.
double drain_recv(const std::string& qel, const fs::path& base) {
  fresh_home(base);
  Child recv = spawn({qel, "recv", "--follow", "bench-owl"});
  const SocketAddress address = announced_address(recv);
  const auto start = Clock::now();
  std::thread senders([&] { send_burst(address); });
  std::size_t printed = 0;
  read_messages(recv, [&](std::size_t count) {
    printed = count;
    return count >= static_cast<std::size_t>(TOTAL);
  });
  const double ms = ms_since(start);
  senders.join();
  ::kill(recv.pid, SIGTERM);
  reap(recv);
  if (printed < static_cast<std::size_t>(TOTAL))
    die("recv --follow printed " + std::to_string(printed));
  return TOTAL / ms * 1000;
}

// A `qel send` process with its streams on the null device, and a pidfd
// that polls readable once it has ended.
struct Send {
  pid_t pid;
  int pidfd;
};

Send start_send(const std::string& qel, const std::string& to, const std::string& body) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  std::vector<std::string> argv = {qel, "send", "--from", "me", to, body};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  Send send{};
  if (posix_spawn(&send.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    die("cannot start qel send");
  posix_spawn_file_actions_destroy(&actions);
  send.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, send.pid, 0));
  if (send.pidfd < 0) die("pidfd_open");
  return send;
}

// Waits for both the send's exit and `seen` to hold (reading `fd` into
// `into` as it comes), and returns the milliseconds from the exit to the
// moment `seen` first held: negative when it held first.
double wake_after(Send send, int fd, std::string& into,
                  const std::function<bool(const std::string&)>& seen) {
  std::optional<Clock::time_point> exited, arrived;
  if (seen(into)) arrived = Clock::now();
  const auto deadline = Clock::now() + 60s;
  while (!exited || !arrived) {
    if (Clock::now() > deadline) die("no wake within a minute");
    pollfd p[2] = {{send.pidfd, static_cast<short>(exited ? 0 : POLLIN), 0},
                   {fd, static_cast<short>(arrived ? 0 : POLLIN), 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    const auto now = Clock::now();
    if (p[0].revents) exited = now;
    if (p[1].revents) {
      char buf[1 << 16];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) die("the receiver ended its output");
      into.append(buf, static_cast<std::size_t>(n));
      if (seen(into)) arrived = now;
    }
  }
  int status = 0;
  ::waitpid(send.pid, &status, 0);
  ::close(send.pidfd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("qel send failed");
  return std::chrono::duration<double, std::milli>(*arrived - *exited).count();
}

// The body of round `round`'s message.
std::string wake_body(int round) {
  std::string body = "w";
  body += std::to_string(round);
  return body;
}

double wake_mcp(Server& s, const std::string& qel, int round) {
  const std::int64_t id = wait_request(s, WAIT_LIMIT);
  (void)answer(s, request(s, "ping", Json::object()));  // the wait is pending
  std::optional<std::string> got;
  const double ms = wake_after(start_send(qel, "mcp-owl", wake_body(round)), s.out, s.pending,
                               [&](const std::string&) {
                                 while (auto line = take_line(s))
                                   if (answers(*line, id)) got = std::move(*line);
                                 return got.has_value();
                               });
  if (const std::size_t n = messages_in(Json::parse(*got)); n != 1)
    die("the wait took " + std::to_string(n));
  return ms;
}

double wake_recv(Child& recv, std::string& printed, const std::string& qel, int round) {
  printed.clear();
  return wake_after(
      start_send(qel, "recv-owl", wake_body(round)), recv.out, printed,
      [](const std::string& text) { return text.find("from: ") != std::string::npos; });
}

void wake_row(const std::string& qel, const fs::path& base, int rounds) {
  fresh_home(base);
  Server s = start_server(qel, "mcp-owl");
  Child announcer{s.pid, s.out, s.err};
  (void)announced_address(announcer);
  initialize(s);
  Child recv = spawn({qel, "recv", "--follow", "recv-owl"});
  (void)announced_address(recv);
  std::vector<double> mcp, follow;
  std::string printed;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) mcp.push_back(wake_mcp(s, qel, i));
    follow.push_back(wake_recv(recv, printed, qel, i));
    if (i % 2 == 1) mcp.push_back(wake_mcp(s, qel, i));
  }
  ::kill(recv.pid, SIGTERM);
  reap(recv);
  stop_server(s);
  std::sort(mcp.begin(), mcp.end());
  std::printf(
      "wake   %d rounds: qel mcp median %.3f ms (p90 %.3f)  recv --follow median %.3f ms  "
      "mcp / follow %.2f\n",
      rounds, median(mcp), mcp[mcp.size() * 9 / 10], median(follow), median(mcp) / median(follow));
}

int run(int argc, char** argv) {
  if (argc < 2)
    die("usage: qel_mcp_speed_bench QEL [--runs N] [--rounds N] [--drain-only|--wake-only]");
  int runs = 3, rounds = 300;
  bool drain = true, wake = true;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (arg == "--drain-only")
      wake = false;
    else if (arg == "--wake-only")
      drain = false;
    else
      die("unknown argument: " + arg);
  }
  ::signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/qel-mcp-speed-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) die("mkdtemp");
  const fs::path base = dir;
  for (int r = 0; drain && r < runs; ++r) {
    double answers = 0;
    // The first of the two in turn, run by run.
    double follow = r % 2 ? drain_recv(argv[1], base) : 0;
    const double mcp = drain_mcp(argv[1], base, &answers);
    if (r % 2 == 0) follow = drain_recv(argv[1], base);
    std::printf(
        "drain  %d frames from %d senders: qel mcp %7.0f/s (%.0f answers, %.1f a wait)  "
        "recv --follow %7.0f/s  mcp / follow %.2f\n",
        TOTAL, SENDERS, mcp, answers, TOTAL / answers, follow, mcp / follow);
    std::fflush(stdout);
  }
  for (int r = 0; wake && r < runs; ++r) {
    wake_row(argv[1], base, rounds);
    std::fflush(stdout);
  }
  fs::remove_all(base);
  return 0;
}

}  // namespace
}  // namespace qel::bench

int main(int argc, char** argv) {
  return qel::bench::run_main("qel_mcp_speed_bench", qel::bench::run, argc, argv);
}
