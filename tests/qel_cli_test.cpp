// The qel command as a user runs it: the built binary in child processes,
// a real home in a temporary directory, real loopback connections.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.h"
#include "json_schema.h"
#include "platform/net.h"
#include "qel/clock.h"
#include "qel/delivery.h"
#include "qel/json.h"
#include "qel/owlery.h"
#include "qel/registry.h"
#include "qel/settings.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "qel/sync_offer.h"
#include "qel/unverified.h"
#include "test_support.h"

// Runs the built qel binary in child processes against a home in a temporary directory, and checks
// output, exit status, registry rows and spool rows. Commands that end by themselves mostly go
// through the qel function. Long-running ones (listen, recv --follow, mcp) run under Spawned,
// which holds their pipes, and start_receiving returns once such a child has announced its
// address. The fixture sets QEL_HOME in this process, so the children and the library calls made
// here see the same files. Spawned ends a child by finish, which collects the rest of its output,
// or watches it by exit_within, which leaves the output unread.
extern char** environ;

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::ProcessResult;
using test::query_sql;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Rows = std::vector<std::vector<std::string>>;
using Env = std::map<std::string, std::optional<std::string>>;

// The path of the binary, from the build's QEL_CLI definition. Tests that go through a shell pass
// it as $0, so the script text never has to quote the path.
const std::string QEL = QEL_CLI;
// Whole seconds in UTC with a literal Z, as in 2024-05-01T10:00:00Z; a fraction or an offset such
// as +02:00 does not match. It pins the form only, not that the date exists.
const std::regex RFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// Runs one qel command to its end and returns its output and exit status. An entry of env with a
// value sets that variable for the child, and one with nullopt removes it, which the tests use to
// leave COLUMNS or HOME unset. The call blocks until the command ends, so a listener needs Spawned
// instead.
ProcessResult qel(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), QEL);
  return test::run_process(args, env);
}

// A child process with its standard streams on pipes, killed and reaped
// when dropped.
class Spawned {
 public:
  // The pipes are made with O_CLOEXEC, and the dup2 actions give the child copies on 0, 1 and 2
  // that stay open across the exec, while the other ends close there. Without that the child, or a
  // second child started meanwhile, would hold a write end of the stdin pipe, and close_stdin
  // could not bring about an end of input.
  explicit Spawned(std::vector<std::string> argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    // posix_spawn wants mutable char pointers with a null at the end. argv is taken by value, so
    // the strings they point into live until the call has returned.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // environ hands on this process's environment, and with it the QEL_HOME that SetUp has set.
    // posix_spawn gives its error as the return value and not in errno, so the calls between here
    // and the check of rc cannot disturb it.
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its copies of the child's ends. While it held out[1] or err[1] open,
    // a read would never report the end of the stream after the child had gone, and read_until
    // could stop only at its time limit.
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  // A child already reaped by finish or exit_within has pid_ at -1 and is left alone. The test for
  // a positive number matters, because kill with -1 signals every process this user may signal.
  // SIGKILL comes before the wait, so reap does not block on a child that would ignore a gentler
  // signal.
  ~Spawned() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  // A copy would give one pid and three descriptors two owners, and the first to be destroyed
  // would kill the child under the other.
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all the bytes, going on after a short or an interrupted write. The pipe blocks when
  // full and no output is read meanwhile, so either the child keeps reading its input or the bytes
  // must fit the pipe (65,536 by default on Linux).
  void write_stdin(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write to the child");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close_stdin() {
    ::close(in_);
    // Keeps the destructor from closing the same number again, when it may already belong to
    // another file.
    in_ = -1;
  }

  // Collects what the child prints until `done` holds. False when `limit`
  // passes first or both streams end.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once, on the steady clock, so output that trickles in does not stretch
    // the wait. The condition is asked before the first read too, so a text collected by an
    // earlier call counts at once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
      // poll ignores a negative descriptor and leaves its revents at 0, so a stream that has ended
      // can stay in the array. Both streams are polled together, since a child that fills its
      // stderr pipe while only stdout is being read would block.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      drain(fds[0], &out_, &out);
      drain(fds[1], &err_, &err);
    }
    return true;
  }
  // Searches all the standard output collected so far, not just the new part. A text the child has
  // already printed satisfies the wait at once, so a test that waits for a later message needs a
  // text of its own.
  bool wait_for_out(const std::string& text) {
    return read_until([&] { return out.find(text) != std::string::npos; });
  }

  // Signals the child (unless `sig` is 0), collects the rest of its output
  // and reaps it. Returns its exit status, -1 for death by a signal.
  // Waits up to `limit` for the child to end, reading none of its output
  // (which would unblock it), and reaps it. Its exit status, -1 for death
  // by a signal; nullopt while it still runs.
  std::optional<int> exit_within(std::chrono::milliseconds limit) {
    // Asks with WNOHANG every 10 ms. The child is looked at before the clock, so even a limit of 0
    // gives one look. Once the status is taken pid_ becomes -1, so that the destructor neither
    // signals nor waits for a number the system may have given away again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The condition given to read_until never holds, so it stops only when both streams have ended
  // or 20 s have passed. A child killed for overrunning gives -1, and a test that expects 0 fails.
  // With no signal the child must end by itself, which for one that reads its input to the end
  // means close_stdin first. The child must not have been reaped yet.
  int finish(int sig = 0) {
    if (sig != 0) ::kill(pid_, sig);
    read_until([] { return false; }, 20s);
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);  // still running: fail, don't hang
    return reap();
  }

  std::string out, err;

 private:
  // Makes one read for each poll, which does not block: a nonzero revents means data, or an end or
  // error that read reports at once. A result of 0 is the end of the stream; the descriptor is
  // then closed and set to -1, the sign by which read_until knows it has ended. EINTR leaves it
  // open for the next round.
  static void drain(const pollfd& p, int* fd, std::string* into) {
    if (*fd < 0 || p.revents == 0) return;
    char buf[65536];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n > 0) into->append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) {
      ::close(*fd);
      *fd = -1;
    }
  }
  // Blocks until the child has ended, so the callers first see to it that it will. Death by a
  // signal has no exit status and is told as -1, which cannot be mistaken for a real one, as those
  // run from 0 to 255.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

// A `qel listen` or `qel recv --follow` in the background, started and
// announced.
struct Listening {
  // Held by pointer because Spawned can be neither copied nor moved, while Listening is returned
  // by value. Dropping the Listening kills the child.
  std::unique_ptr<Spawned> child;
  std::string address;  // as announced on standard error
};

// Starts qel with argv followed by extra and waits, up to 10 s, for the announcement. Tests send
// messages and read the registry row as soon as this returns, so they rely on the command
// announcing itself only after it has registered. On nullopt the child is already killed and
// reaped, since l has gone out of scope.
std::optional<Listening> start_receiving(std::vector<std::string> argv,
                                         const std::vector<std::string>& extra) {
  argv.insert(argv.begin(), QEL);
  argv.insert(argv.end(), extra.begin(), extra.end());
  Listening l{std::make_unique<Spawned>(argv), {}};
  const std::regex announced(R"(listening on (\S+) as )");
  std::smatch m;
  // m points into the child's err string. That works because read_until returns as soon as the
  // search succeeds, before it appends anything more, and m[1] is copied before err can change.
  if (!l.child->read_until([&] { return std::regex_search(l.child->err, m, announced); }))
    return std::nullopt;
  l.address = m[1];
  return l;
}

std::optional<Listening> start_listening(const std::string& owl,
                                         const std::vector<std::string>& extra = {}) {
  return start_receiving({"listen", owl}, extra);
}

// tcp_send may take only part of the bytes, so the rest is offered again until none is left. An
// ASSERT leaves only this function: the failure is recorded, and the calling test goes on.
void send_bytes(TcpSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const SendBuffer buffer{bytes.data(), bytes.size()};
    std::expected<std::size_t, std::error_code> n = tcp_send(socket, {&buffer, 1}, 5s);
    ASSERT_TRUE(test::ok(n));
    ASSERT_GT(*n, 0u);
    bytes.remove_prefix(*n);
  }
}

// Writes bytes as pairs of upper-case digits, the form of SQLite's hex(), so that bodies with NULs
// or bytes that are not text compare exactly. The loop variable is unsigned for a reason: 0xff
// gives 255 >> 4 = 15 and 255 & 15 = 15, so "FF", where a negative char would index before the
// array.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Turns a stored created_at, in seconds since 1970, into the text the command should show for it.
// Going from the stored value keeps the expected text exact whichever second the send fell in.
std::string time_of(std::int64_t created_at) {
  return now_text(std::chrono::system_clock::time_point(std::chrono::seconds(created_at)));
}

// Gives each test a sandbox of its own and points QEL_HOME at a directory in it that the fixture
// does not make. A test can therefore show that a command created nothing by finding home() still
// missing. The variable is set in this process, for the children to inherit and for library calls
// such as load_sync_settings to use.
class QelCli : public ::testing::Test {
 protected:
  void SetUp() override { test::set_env_var("QEL_HOME", home().string()); }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path owlery() const { return home() / "owlery"; }
  fs::path registry() const { return owlery() / ".registry"; }
  fs::path spool(const std::string& owl) const { return owlery() / owl / "spool.db"; }
  // The owl's registry row as address, pid and start text; an empty Rows means that it is not
  // registered. The id goes into the SQL as it stands, so it must hold no quote.
  Rows agent_row(const std::string& owl) const {
    return query_sql(registry(),
                     "SELECT address, pid, started FROM agents WHERE id = '" + owl + "'");
  }
  Sandbox tmp;
};

// ---------------------------------------------------------------------------
// The README's tour: listen, send, stop, send, list

TEST_F(QelCli, SendToAListeningOwlArrivesOverTcpAndIsNotSpooled) {
  auto listening = start_listening("render-owl");
  ASSERT_TRUE(listening);
  Spawned& child = *listening->child;
  EXPECT_THAT(listening->address, StartsWith("127.0.0.1:"));
  // Port 0 asks the system to choose one, so the announcement must show the chosen port. The
  // registry row has to carry that same address, because a sender connects by it.
  EXPECT_NE(listening->address, "127.0.0.1:0");
  Rows row = agent_row("render-owl");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], listening->address);
  EXPECT_EQ(row[0][1], std::to_string(child.pid()));
  EXPECT_TRUE(std::regex_match(row[0][2], RFC3339)) << row[0][2];

  ProcessResult sent = qel({"send", "--from", "alice", "render-owl", "hello\nsecond line"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "");
  EXPECT_EQ(sent.err, "");
  ASSERT_TRUE(child.wait_for_out("from: alice\nhello\nsecond line\n\n")) << child.out;
  // A live delivery leaves neither a spool nor a .has-messages marker. A row stored as well could
  // be shown a second time by a later recv.
  EXPECT_FALSE(fs::exists(spool("render-owl")));
  EXPECT_FALSE(fs::exists(owlery() / "render-owl" / ".has-messages"));

  // SIGTERM is an orderly end: status 0 and the row removed. finish has read the output to its
  // end, so the comparison also shows that the message was printed only once.
  EXPECT_EQ(child.finish(SIGTERM), 0) << child.err;
  EXPECT_EQ(child.out, "from: alice\nhello\nsecond line\n\n");
  EXPECT_EQ(agent_row("render-owl"), Rows{});
}

TEST_F(QelCli, AfterListenEndsSendSpoolsAndSpoolShowsIt) {
  {
    // The listener runs and ends first, so that the send meets an owl that once had a receiver.
    // Were its registry row left behind, the row would name an address where nobody listens any
    // more.
    auto listening = start_listening("render-owl");
    ASSERT_TRUE(listening);
    ASSERT_EQ(listening->child->finish(SIGINT), 0) << listening->child->err;
  }
  ProcessResult sent = qel({"send", "--from", "alice", "render-owl", "first line\nsecond line"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // The time is read back from the row and not taken from a clock here, so the expected table and
  // JSON hold even when a second passes between the send and this line.
  Rows stored = query_sql(spool("render-owl"), "SELECT created_at FROM messages");
  ASSERT_EQ(stored.size(), 1u);
  const std::string when = time_of(std::stoll(stored[0][0]));

  ProcessResult listed = qel({"spool", "render-owl"}, {{"COLUMNS", std::nullopt}});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "ID  STATE      FROM   CREATED               TTL  BODY\n"
            " 1  pending    alice  " +
                when + "  -    first line [+1 line]\n");
  EXPECT_TRUE(std::regex_match(when, RFC3339));

  ProcessResult json = qel({"spool", "--json", "render-owl"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // A time to live of 0 means that the message does not expire, so expires_at is null. created_at
  // and created_at_epoch give one instant in two forms.
  EXPECT_EQ(json.out,
            R"({"id":1,"from":"alice","body":"first line\nsecond line","created_at":")" + when +
                R"(","created_at_epoch":)" + stored[0][0] +
                R"(,"ttl_seconds":0,"expires_at":null,"delivered":false,"deferred":false,)"
                R"("state":"pending"})"
                "\n");
}

TEST_F(QelCli, SyncOfferWithGhDeliversTheEnvelopeThatSpoolShowsInFull) {
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  test::write_gh_stub(bin, "exit 0");
  // PATH holds nothing but the stub's directory, so the gh that the command finds is the stub, and
  // its exit 0 stands for a gh that answers.
  ProcessResult offered = qel({"sync-offer", "render-owl"}, {{"PATH", bin.string()}});
  EXPECT_EQ(offered.exit_code, 0) << offered.err;
  EXPECT_EQ(offered.out, "Delivered\n");

  ProcessResult json = qel({"spool", "--json", "render-owl"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  auto row = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(row["from"], "ostrel-sync-prompt");
  const std::string body = row["body"];
  // The fixed length is checked beside the comparison with the library's envelope. The command and
  // the library share that text, so a change to it would pass the comparison alone.
  EXPECT_EQ(body.size(), 1341u);
  EXPECT_EQ(body, sync_prompt_envelope());
}

// The offer is made and recorded whatever delivery does; the command says
// that its envelope went nowhere, and fails.
TEST_F(QelCli, SyncOfferWhoseEnvelopeIsDroppedSaysSoAndFails) {
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  test::write_gh_stub(bin, "exit 0");
  fs::create_directories(spool("render-owl").parent_path());
  // 4,096 bytes of x lack SQLite's file header, so the spool cannot be opened as a database and
  // the envelope has nowhere to go, while the perch directory itself is in order.
  test::write_all(spool("render-owl"), std::string(4096, 'x'));  // no database
  ProcessResult offered = qel({"sync-offer", "render-owl"}, {{"PATH", bin.string()}});
  EXPECT_EQ(offered.exit_code, 1);
  EXPECT_EQ(offered.out, "Delivered\n");
  EXPECT_THAT(offered.err, StartsWith("qel: the offer was recorded, but its envelope was not "
                                      "delivered to render-owl: "));
  // The state is still Unset, as no choice has been made, but the time of the prompt is kept.
  // load_sync_settings runs in this process and reads the same home that the command wrote.
  EXPECT_EQ(load_sync_settings().state, SyncState::Unset);
  EXPECT_TRUE(load_sync_settings().last_prompted_ts.has_value());
}

TEST_F(QelCli, SyncOfferWithoutAnsweringGhIsNotDelivered) {
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // A gh that fails counts as one that cannot be used: the command prints the other word, ends
  // with 1 and queues no envelope.
  test::write_gh_stub(bin, "exit 1");
  ProcessResult offered = qel({"sync-offer", "render-owl"}, {{"PATH", bin.string()}});
  EXPECT_EQ(offered.exit_code, 1) << offered.err;
  EXPECT_EQ(offered.out, "NotDelivered\n");
  EXPECT_FALSE(fs::exists(spool("render-owl")));
}

TEST_F(QelCli, AnInvalidOwlIdExitsTwoAndCreatesNothing) {
  // Each of the 13 ids goes through 9 commands, 117 runs in all. Besides separators and the
  // directory names there are bytes that are not UTF-8: \xc3 begins a pair that never ends, and
  // \xed\xa0\x80 would encode the surrogate U+D800. The last two are too long for a file name, at
  // 256 bytes and at 303 with the suffix.
  const std::vector<std::string> ids = {"",
                                        ".",
                                        "..",
                                        "a/b",
                                        "a\\b",
                                        "a:b",
                                        "..-w1",
                                        "../x-ostrel",
                                        "\xff\xfe",
                                        "caf\xc3",
                                        "x-w1\xed\xa0\x80",
                                        std::string(256, 'q'),
                                        std::string(300, 'q') + "-w1"};
  for (const std::string& id : ids) {
    const std::vector<std::vector<std::string>> commands = {{"send", id, "body"},
                                                            {"spool", id},
                                                            {"perch", id},
                                                            {"sync-offer", id},
                                                            {"listen", id},
                                                            {"recv", id},
                                                            {"recv", "--follow", id},
                                                            {"purge", id, "--older-than", "1d"},
                                                            {"mcp", "--owl", id}};
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0] + " \"" + id + "\"");
      ProcessResult r = qel(command);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, StartsWith("qel: not a valid owl id"));
      // Asked after every single command, so a command that made the home before it judged the id
      // is named by the trace. One check at the end would not tell which it was.
      EXPECT_FALSE(fs::exists(home()));
    }
  }
  // The longest a file name holds is an id.
  ProcessResult longest = qel({"send", std::string(255, 'q'), "hi"});
  EXPECT_EQ(longest.exit_code, 0) << longest.err;
}

// ---------------------------------------------------------------------------
// send

// A send to an id with no perch and no receiver makes the owl, and says so;
// with --no-create it refuses and makes nothing, not even the home.
TEST_F(QelCli, SendToAnOwlWithoutAPerchSaysItMadeOneOrRefusesWithNoCreate) {
  // Expects status 1 and not 2: the command line is right, only the owl is missing. The checks on
  // disk that follow the calls confirm what the line on standard error claims.
  auto refused = [&](const std::string& owl) {
    SCOPED_TRACE(owl);
    ProcessResult r = qel({"send", "--no-create", owl, "hi"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qel: no owl '" + owl + "': nothing sent and nothing made (--no-create)\n");
  };
  refused("typo-owl");
  EXPECT_FALSE(fs::exists(home()));
  // One plain name and one that nests, bob-w2 under bob/nested. The first send makes the perch and
  // says so; the second finds it there, so --no-create is satisfied and nothing is left to report.
  for (const std::string owl : {"typo-owl", "bob-w2"}) {
    SCOPED_TRACE(owl);
    ProcessResult made = qel({"send", owl, "hi"});
    EXPECT_EQ(made.exit_code, 0);
    EXPECT_EQ(made.err, "qel: no owl '" + owl + "' yet: made its perch and spooled the message\n");
    ProcessResult again = qel({"send", "--no-create", owl, "again"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "");
  }
  EXPECT_EQ(query_sql(spool("typo-owl"), "SELECT body FROM messages"), (Rows{{"hi"}, {"again"}}));
  refused("other-owl");
  // bob has a directory and a nested perch by now, yet bob-w3 has none of its own. A parent on
  // disk does not make the nested name an owl.
  refused("bob-w3");
  EXPECT_FALSE(fs::exists(owlery() / "other-owl"));
  EXPECT_FALSE(fs::exists(owlery() / "bob" / "nested" / "bob-w3"));
  // A receiver that keeps no perch is an owl too: the message goes to it.
  auto listening = start_listening("live-owl");
  ASSERT_TRUE(listening);
  // Whether a listener has a perch is not settled here. The test notes it before the send and
  // requires only that a live delivery leaves it as it was.
  const bool had_perch = fs::exists(owlery() / "live-owl");
  ProcessResult live = qel({"send", "--no-create", "live-owl", "over tcp"});
  EXPECT_EQ(live.exit_code, 0) << live.err;
  EXPECT_EQ(live.err, "");
  EXPECT_TRUE(listening->child->wait_for_out("over tcp"));
  EXPECT_EQ(fs::exists(owlery() / "live-owl"), had_perch);
}

// A body typed at a terminal: the command says where it reads and how the
// input ends, on standard error; a pipe or a file gets no such line.
TEST_F(QelCli, SendFromATerminalSaysItReadsStandardInputUntilItsEnd) {
  // The child gets the slave side of this pair as its standard input, and the test types into the
  // master side. O_NOCTTY keeps the new terminal from becoming the controlling terminal of the
  // test itself.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, terminal, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv = {QEL, "send", "render-owl"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(terminal);
  ::close(err[1]);
  const std::string hint =
      "qel: reading the message from standard input until end of file (Ctrl-D)\n";
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The hint has to arrive before anything is typed, so the write to the master comes after this
  // loop. poll waits in steps of 100 ms, so the deadline is looked at even while the child says
  // nothing.
  while (said.size() < hint.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(said, hint);
  // The line, then the end of input (a terminal's VEOF at the start of a line).
  ASSERT_EQ(::write(master, "typed\n\x04", 7), 7);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(err[0]);
  ::close(master);
  // The line feed belongs to the body. The end-of-file character does not, since the terminal
  // consumes it.
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT body FROM messages"), (Rows{{"typed\n"}}));
  Spawned piped({QEL, "send", "render-owl"});
  piped.write_stdin("piped");
  piped.close_stdin();
  EXPECT_EQ(piped.finish(), 0);
  EXPECT_EQ(piped.err, "");
}

TEST_F(QelCli, SendTakesTheBodyFromStandardInputByteForByte) {
  // The s suffix makes a std::string of the full length; a plain literal would stop at its NUL.
  // The body mixes CR LF, a tab, bytes that are not UTF-8 and two line feeds at the end, each of
  // which a reader that treats its input as text might change or drop.
  const std::string body = "line one\r\n\0tab\there \xff\xfe\n\n"s;
  Spawned send({QEL, "send", "--from", "bob", "render-owl"});
  send.write_stdin(body);
  send.close_stdin();
  ASSERT_EQ(send.finish(), 0) << send.err;
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT from_id, hex(body) FROM messages"),
            (Rows{{"bob", hex(body)}}));
}

// A file on standard input is read from where the descriptor stands to its
// end, past any guess of its size.
TEST_F(QelCli, SendTakesTheBodyFromAFileOnStandardInputFromWhereItStands) {
  std::string body;
  // Numbers divisible by 9 are followed by CR LF NUL and the others by a blank, so the body starts
  // with 0, CR LF NUL, then 1 to 8 with blanks. Past 200,000 bytes it cannot come in one
  // 65,536-byte read, and a block lost or doubled would break the run of numbers.
  for (int i = 0; body.size() < 200000; ++i) body += std::to_string(i) + (i % 9 ? " " : "\r\n\0"s);
  const fs::path file = tmp.path() / "body";
  test::write_all(file, "skip:" + body);
  struct Case {
    const char* name;
    const char* script;  // $0 is qel, $1 the file
    std::string want;
  };
  // In the second script the shell opens the file as its own standard input, dd takes the 5 bytes
  // of "skip:" and exec passes the same open file to qel. The offset belongs to the open file and
  // not to a process, so qel starts at byte 5 and must not go back to the beginning.
  const Case cases[] = {
      {"whole file", "exec \"$0\" send render-owl <\"$1\"", "skip:" + body},
      {"after the first five bytes",
       "exec <\"$1\"; dd of=/dev/null bs=5 count=1 2>/dev/null; exec \"$0\" send render-owl", body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without a spool, so the query returns the row of this run alone.
    fs::remove_all(owlery());
    ProcessResult r = test::run_process({"/bin/sh", "-c", c.script, QEL, file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(query_sql(spool("render-owl"), "SELECT hex(body) FROM messages"),
              (Rows{{hex(c.want)}}));
  }
}

// A body off the command line, where every account could read it.
TEST_F(QelCli, SendTakesTheBodyFromAFileAndRefusesWhatIsNoFile) {
  const std::string body = "from a file\r\n\0\xff"s;
  const fs::path file = tmp.path() / "body";
  test::write_all(file, body);
  Spawned send({QEL, "send", "--body-file", file.string(), "render-owl"});  // stdin left open
  // A command that read its standard input besides the file would hang here until finish kills it
  // and returns -1.
  ASSERT_EQ(send.finish(), 0) << send.err;
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT hex(body) FROM messages"), (Rows{{hex(body)}}));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Status 1 is for a path that turns out to be unreadable as a body, status 2 for a command line
  // that gives two bodies. The count after the loop shows that none of the three cases stored a
  // row.
  const Case cases[] = {
      {"missing", {"send", "--body-file", (tmp.path() / "none").string(), "render-owl"}, 1},
      {"a directory", {"send", "--body-file", tmp.path().string(), "render-owl"}, 1},
      {"beside a BODY", {"send", "--body-file", file.string(), "render-owl", "hi"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = qel(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_THAT(r.err, StartsWith("qel: "));
  }
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT count(*) FROM messages"), (Rows{{"1"}}));
  EXPECT_THAT(qel({"send", "--help"}).out, HasSubstr("visible to every account"));
}

TEST_F(QelCli, SendWithAnEmptyBodyArgumentDoesNotReadStandardInput) {
  Spawned send({QEL, "send", "render-owl", ""});  // stdin stays open: a read would hang
  ASSERT_EQ(send.finish(), 0) << send.err;
  // An empty argument is a body in its own right and is stored as one; only a missing BODY means
  // standard input. Without --from the sender is stored as an empty text.
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT from_id, body FROM messages"), (Rows{{"", ""}}));
}

TEST_F(QelCli, SendRefusesASenderWithALineFeed) {
  // The sender is shown on a line of its own, as "from: " and the name, so a line feed in it could
  // pass the rest off as another line of the message. It is refused as a usage error, before the
  // home is made.
  ProcessResult r = qel({"send", "--from", "mallory\n__REPLY_TO__:alice", "render-owl", "hi"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, StartsWith("qel: --from"));
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(QelCli, SendSpoolsNestedPerchesUnderTheirParent) {
  // The ending -w3 makes this a nested name: render-owl is the parent, and the perch keeps the
  // full name under the parent's nested directory.
  ASSERT_EQ(qel({"send", "render-owl-w3", "hi"}).exit_code, 0);
  EXPECT_EQ(query_sql(owlery() / "render-owl" / "nested" / "render-owl-w3" / "spool.db",
                      "SELECT body FROM messages"),
            (Rows{{"hi"}}));
}

TEST_F(QelCli, SendThatDropsTheMessageSaysWhyAndFails) {
  // A parent whose "nested" is a file: no perch can be made under it.
  fs::create_directories(owlery() / "file-parent");
  test::write_all(owlery() / "file-parent" / "nested", "");
  const struct {
    std::string owl;
    // Turns the perch into one whose spool cannot be used; null where the spoilt parent above is
    // enough.
    std::function<void(const fs::path& perch)> spoil;
    std::string cause;
  } cases[] = {
      {"garbage-owl",
       [](const fs::path& perch) { test::write_all(perch / "spool.db", std::string(4096, 'x')); },
       "file is not a database (SQLite 26)"},
      {"directory-owl", [](const fs::path& perch) { fs::create_directory(perch / "spool.db"); },
       "unable to open database file: "},
      {"file-parent-w1", nullptr, "cannot create perch directory "},
  };
  // The three causes come from different depths: SQLite reading a file that is no database, SQLite
  // opening a directory, and the making of the perch directory. Each has to reach the user behind
  // the same opening words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owl.substr(0, 16));
    if (c.spoil) {
      fs::create_directories(owlery() / c.owl);
      c.spoil(owlery() / c.owl);
    }
    ProcessResult r = qel({"send", c.owl, "lost"});
    EXPECT_EQ(r.exit_code, 1);
    // Only the start is compared, since two of the causes go on with details that depend on the
    // system.
    EXPECT_THAT(r.err, StartsWith("qel: message not delivered to " + c.owl + ": " + c.cause));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
    EXPECT_TRUE(r.err.ends_with("\n"));
  }
}

#ifdef QEL_FAILING_SYNC
// The WAL's sync fails at the commit: the row may be on disk or not (SQLite
// wrote it before the sync), and the send says so rather than "not
// delivered", after which a retry would duplicate it.
TEST_F(QelCli, SendWhoseCommitFailsToSyncSaysTheMessageMayNotHaveBeenStored) {
  // The first send runs on a disk that works. The spool and its table then exist, and the second
  // run fails at its own commit and not while the database is being made.
  ASSERT_EQ(qel({"send", "render-owl", "first"}).exit_code, 0);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The library is told the end of the path whose sync is to fail, so the send to other-owl below
  // goes through under the same settings. ASAN_OPTIONS keeps the value it had and gains one
  // option, because replacing it would drop the settings of a sanitizer build.
  const Env failing_disk = {
      {"LD_PRELOAD", QEL_FAILING_SYNC},
      {"QEL_FAIL_SYNC_SUFFIX", "/render-owl/spool.db-wal"},
      // The preloaded library comes before the sanitizer's runtime.
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
  };
  ProcessResult r = qel({"send", "render-owl", "second"}, failing_disk);
  EXPECT_EQ(r.exit_code, 1);
  // SQLite's extended code carries the primary one in its low byte: 1034 = 4 * 256 + 10, an I/O
  // error at an fsync.
  EXPECT_EQ(r.err,
            "qel: message to render-owl may not have been stored: disk I/O error (SQLite 10, "
            "extended 1034)\n");
  ProcessResult other_disk_error = qel({"send", "other-owl", "third"}, failing_disk);
  EXPECT_EQ(other_disk_error.exit_code, 0) << "only that file fails";
}
#endif

TEST_F(QelCli, SendToASpoolLockedPastTheBusyTimeoutFails) {
  ASSERT_EQ(qel({"send", "render-owl", "first"}).exit_code, 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(spool("render-owl").c_str(), &raw), SQLITE_OK);
  // Closes the connection also when an ASSERT leaves the test early; left open, it would go on
  // holding the lock.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, &sqlite3_close);
  // The transaction stays open while the command runs, so its attempts to write meet the lock
  // until its busy timeout ends. The rollback below changes nothing, and the query after it must
  // find the first message alone.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  ProcessResult r = qel({"send", "render-owl", "second"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qel: message not delivered to render-owl: database is locked (SQLite 5)\n");
  ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT body FROM messages"), (Rows{{"first"}}));
}

// ---------------------------------------------------------------------------
// spool

TEST_F(QelCli, SpoolWithoutASpoolPrintsNothingAndCreatesNoFile) {
  for (bool json : {false, true}) {
    // Both forms print nothing at all: no table header, and no empty JSON array.
    ProcessResult r = json ? qel({"spool", "--json", "render-owl"}) : qel({"spool", "render-owl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(owlery() / "render-owl"));
  }
  // A spool file whose table is not made yet holds nothing either.
  fs::create_directories(owlery() / "render-owl");
  // Setting user_version writes a valid database file that has no messages table. The command must
  // take this for an empty spool and not for an error.
  test::exec_sql(spool("render-owl"), "PRAGMA user_version = 1");
  ProcessResult r = qel({"spool", "render-owl"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(QelCli, SpoolListsNewestLastAndLimitKeepsTheNewest) {
  fs::path perch = owlery() / "render-owl";
  for (const char* body : {"one", "two", "three"})
    ASSERT_TRUE(test::ok(enqueue_message(perch, "s", body)));
  // Runs spool and returns the first character of each line after the header. That is the id as
  // long as ids have one digit; for JSON it is the opening brace, so one JSON line gives "{".
  auto ids = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"spool", "render-owl"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = qel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string firsts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("ID ")) firsts += line.substr(line.find_first_not_of(' '), 1);
    return firsts;
  };
  // The limit picks the newest rows, and the output still runs from old to new: of 1, 2 and 3 a
  // limit of 2 leaves "23", not "32" or "12". A limit of 0 is a real limit and lists nothing.
  EXPECT_EQ(ids({}), "123");
  EXPECT_EQ(ids({"--limit", "2"}), "23");
  EXPECT_EQ(ids({"--limit", "5"}), "123");
  EXPECT_EQ(ids({"--limit", "0"}), "");
  EXPECT_EQ(ids({"-n", "2"}), "23");
  EXPECT_EQ(ids({"--json", "--limit", "1"}), "{");
  ProcessResult json = qel({"spool", "--json", "--limit", "1", "render-owl"});
  EXPECT_THAT(json.out, StartsWith(R"({"id":3,"from":"s","body":"three",)"));
}

TEST_F(QelCli, SpoolCutsLinesToTheWidthAndShowsControlCharactersAsQuestionMarks) {
  fs::path perch = owlery() / "render-owl";
  // The body holds an escape, the control character U+009B, a tab and a byte that is not UTF-8.
  // Each becomes one question mark, while the printable [2J after the escape and the accented
  // letters stay.
  ASSERT_TRUE(test::ok(enqueue_message(perch, "",
                                       "\x1b[2J\xc2\x9b\t\xff"
                                       "caf\xc3\xa9 \xc3\xa9t\xc3\xa9\nsecond")));
  const std::string when =
      time_of(std::stoll(query_sql(spool("render-owl"), "SELECT created_at FROM messages")[0][0]));
  const std::string prefix = " 1  pending    (none)  " + when + "  -    ";  // 50 columns
  const std::string body = "?[2J???caf\xc3\xa9 \xc3\xa9t\xc3\xa9";          // 15 columns
  const std::string marker = " [+1 line]";                                  // 10 columns
  // 50 + 15 + 10 = 75 columns just fit. At 74 the text gets 74 - 50 - 10 = 14: 13 columns of it
  // and the ellipsis. At 62 it gets 2, one character and the ellipsis. At 61 only 1 would be left,
  // so the marker goes and the body has 11 columns: ten characters and the ellipsis.
  const struct {
    std::optional<std::string> columns;
    std::string line;
  } cases[] = {
      {std::nullopt, prefix + body + marker},
      {"200", prefix + body + marker},
      {"75", prefix + body + marker},
      // The body's text is cut, and the marker stays.
      {"74", prefix + "?[2J???caf\xc3\xa9 \xc3\xa9\u2026" + marker},
      {"62", prefix + "?\u2026" + marker},
      // No room for the marker: the line itself is cut.
      {"61", prefix + "?[2J???caf\u2026"},
      {"5", " 1  \u2026"},
      {"0", prefix + body + marker},  // not a width
      {"wide", prefix + body + marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns.value_or("(unset)"));
    ProcessResult r = qel({"spool", "render-owl"}, {{"COLUMNS", c.columns}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Everything up to the first line feed is the header, which is left out of the comparison.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), c.line + "\n");
  }
  // JSON keeps the whole body, uncut; only the byte that is not UTF-8
  // becomes U+FFFD.
  ProcessResult json = qel({"spool", "--json", "render-owl"}, {{"COLUMNS", "5"}});
  auto row = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(row["body"].get<std::string>(),
            "\x1b[2J\xc2\x9b\t\xef\xbf\xbd"
            "caf\xc3\xa9 \xc3\xa9t\xc3\xa9\nsecond");
}

TEST_F(QelCli, SpoolReadsAnOlderSpoolAsItIsWithoutChangingIt) {
  fs::path perch = owlery() / "render-owl";
  fs::create_directories(perch);
  // This table has four columns and lacks ttl_seconds, delivered and deferred. The command has to
  // stand in 0, false and false for them, so the row reads as pending.
  test::exec_sql(perch / "spool.db",
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL)");
  test::exec_sql(perch / "spool.db",
                 "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'kept', 0)");
  ProcessResult json = qel({"spool", "--json", "render-owl"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, R"({"id":1,"from":"old","body":"kept","created_at":"1970-01-01T00:00:00Z",)"
                      R"("created_at_epoch":0,"ttl_seconds":0,"expires_at":null,"delivered":false,)"
                      R"("deferred":false,"state":"pending"})"
                      "\n");
  ProcessResult text = qel({"spool", "render-owl"}, {{"COLUMNS", std::nullopt}});
  EXPECT_EQ(text.out,
            "ID  STATE      FROM  CREATED               TTL  BODY\n"
            " 1  pending    old   1970-01-01T00:00:00Z  -    kept\n");
  // Still four columns after two listings: reading must not add the missing ones to the file.
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT count(*) FROM pragma_table_info('messages')"),
            (Rows{{"4"}}));
}

TEST_F(QelCli, SpoolShowsATimeTheClockCannotHoldAsStored) {
  fs::path perch = owlery() / "render-owl";
  ASSERT_TRUE(test::ok(enqueue_message(perch, "s", "b")));
  // -5 lies before 1970, and the command shows the stored number where it has no date to show. The
  // column is 20 wide: -5 takes 2, 18 blanks fill it and 2 part it from the next, which makes the
  // 20 blanks below.
  test::exec_sql(perch / "spool.db", "UPDATE messages SET created_at = -5");
  ProcessResult r = qel({"spool", "render-owl"}, {{"COLUMNS", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            " 1  pending    s     -5" + std::string(20, ' ') + "-    b\n");
}

// ---------------------------------------------------------------------------
// listen

TEST_F(QelCli, ListenRemovesItsRowOnSigintAndSigterm) {
  // Both rounds use the same owl, so the second also shows that the first left nothing behind
  // which would stop a new listener from registering.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto listening = start_listening("render-owl");
    ASSERT_TRUE(listening);
    ASSERT_EQ(agent_row("render-owl").size(), 1u);
    EXPECT_EQ(listening->child->finish(sig), 0) << listening->child->err;
    EXPECT_EQ(agent_row("render-owl"), Rows{});
  }
}

TEST_F(QelCli, ListenShowsEveryFrameOfEachConnectionAndRefusesOversizedOnes) {
  auto listening = start_listening("render-owl");
  ASSERT_TRUE(listening);
  Spawned& child = *listening->child;
  std::optional<SocketAddress> address = parse_socket_address(listening->address);
  ASSERT_TRUE(address);
  {
    std::expected<TcpStream, std::error_code> connected = tcp_connect(*address, 2s);
    ASSERT_TRUE(test::ok(connected));
    TcpStream stream = std::move(*connected);
    // This connection carries a frame cut after 3 of its 4 length bytes, then in one write the
    // rest of it, a whole second frame and a length of 0xffffffff. The receiver has to join the
    // first, part it from the second and refuse the third on its length alone, as no body follows.
    const std::string first = *build_frame("a", "one");
    send_bytes(*stream, first.substr(0, 3));  // a frame split inside its length
    std::this_thread::sleep_for(50ms);
    send_bytes(*stream, first.substr(3) + *build_frame("", "two") + "\xff\xff\xff\xff");
    ASSERT_TRUE(child.read_until([&] { return child.err.find("refused") != std::string::npos; }))
        << child.err;
  }
  {
    std::expected<TcpStream, std::error_code> connected = tcp_connect(*address, 2s);
    ASSERT_TRUE(test::ok(connected));
    TcpStream stream = std::move(*connected);
    send_bytes(*stream, *build_frame("c", "three\n"));
  }
  // The test waits for each connection's effect before it opens the next, so the order of the
  // messages in child.out is fixed and the output can be compared as a whole.
  ASSERT_TRUE(child.wait_for_out("from: c\n")) << child.out;
  {
    std::expected<TcpStream, std::error_code> connected = tcp_connect(*address, 2s);
    ASSERT_TRUE(test::ok(connected));
    TcpStream stream = std::move(*connected);
    send_bytes(*stream, "\0\0\0\x10"s + "cut short");  // 13 of 20 bytes
  }
  auto cut_short = [&] { return child.err.find("inside a frame") != std::string::npos; };
  ASSERT_TRUE(child.read_until(cut_short)) << child.err;
  EXPECT_EQ(child.finish(SIGTERM), 0);
  // The body "three\n" keeps its own line feed. The command adds one to end the line and one for
  // the blank line, hence three in a row.
  EXPECT_EQ(child.out, "from: a\none\n\nfrom: (none)\ntwo\n\nfrom: c\nthree\n\n\n");
  EXPECT_THAT(child.err, HasSubstr("qel: refused a frame of 4294967295 bytes"));
  EXPECT_THAT(child.err, HasSubstr("qel: connection closed inside a frame; 13 bytes dropped"));
}

TEST_F(QelCli, ListenRefusesAnOwlHeldByAnotherLiveProcessAndTakesOverAStaleOne) {
  fs::path dir = owlery_dir();
  // A live holder: its process runs and its address takes connections.
  auto held = tcp_listen(*parse_socket_address("127.0.0.1:0"), 16);
  ASSERT_TRUE(test::ok(held));
  const std::string held_at = *tcp_server_address(**held);
  ASSERT_TRUE(test::ok(register_agent("render-owl", held_at, static_cast<std::uint32_t>(::getpid()),
                                      "2024-05-01T10:00:00Z", dir)));
  ProcessResult refused = qel({"listen", "render-owl"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "qel: render-owl is already registered by the running process " +
                             std::to_string(::getpid()) + " at " + held_at + "\n");
  // The refused command must leave the row untouched, down to the start text of its holder.
  EXPECT_EQ(agent_row("render-owl"),
            (Rows{{held_at, std::to_string(::getpid()), "2024-05-01T10:00:00Z"}}));

  // Stale: a process that has ended, and a pid reused by a process (this
  // test) that does not listen at the registered address.
  for (long long pid :
       {static_cast<long long>(test::ended_process_pid()), static_cast<long long>(::getpid())}) {
    SCOPED_TRACE(pid);
    // Registers over the row that is there, now at port 9, where this test opens no listener. In
    // the second round the pid belongs to a running process, so a live pid alone must not protect
    // a row whose address takes no connection.
    ASSERT_TRUE(
        test::ok(register_agent("render-owl", "127.0.0.1:9", static_cast<std::uint32_t>(pid),
                                "2024-05-01T10:00:00Z", dir)));
    auto listening = start_listening("render-owl");
    ASSERT_TRUE(listening);
    Rows row = agent_row("render-owl");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], listening->address);
    EXPECT_EQ(row[0][1], std::to_string(listening->child->pid()));
    EXPECT_EQ(listening->child->finish(SIGTERM), 0);
    EXPECT_EQ(agent_row("render-owl"), Rows{});
  }
}

TEST_F(QelCli, ListenRefusesAddressesThatAreNotNumericLoopback) {
  // The first three are numeric but not loopback; two of them are wildcards, which take
  // connections on every interface. The last two are no numeric address with a port: a name that
  // would need a lookup, and an address without a port. The missing registry shows that the
  // address is judged before anything is registered.
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {"0.0.0.0:0", "qel: 0.0.0.0:0 is not a loopback address"},
      {"192.0.2.1:0", "qel: 192.0.2.1:0 is not a loopback address"},
      {"[::]:0", "qel: [::]:0 is not a loopback address"},
      {"localhost:0", "qel: --address takes a numeric address"},
      {"127.0.0.1", "qel: --address takes a numeric address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ProcessResult r = qel({"listen", "render-owl", "--address", c.address});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, StartsWith(c.message));
    EXPECT_FALSE(fs::exists(registry()));
  }
}

TEST_F(QelCli, ListenOnTheIpv6LoopbackTakesMessages) {
  auto listening = start_listening("render-owl", {"--address", "[::1]:0"});
  if (!listening) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_THAT(listening->address, StartsWith("[::1]:"));
  // The brackets keep the colons of the IPv6 address apart from the one before the port. The row
  // must hold the same form, since the send below finds the listener by it.
  EXPECT_EQ(agent_row("render-owl")[0][0], listening->address);
  ASSERT_EQ(qel({"send", "render-owl", "over six"}).exit_code, 0);
  ASSERT_TRUE(listening->child->wait_for_out("from: (none)\nover six\n\n"));
  EXPECT_EQ(listening->child->finish(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(spool("render-owl")));
}

// ---------------------------------------------------------------------------
// mcp

constexpr std::string_view MCP_INITIALIZE =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
    "\n";
// Calls wait_for_messages without arguments. Its id is 1 and that of the initialize request 0, so
// a test can tell from the output which of the two has been answered.
constexpr std::string_view MCP_WAIT =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait_for_messages"}})"
    "\n";

// Ended by a signal while a wait is pending, or by the end of its input, it
// exits 0 with its registry row removed, and never answers the wait.
TEST_F(QelCli, McpEndsCleanlyOnEachStopSignalAndAtTheEndOfInput) {
  // 0 stands for the end of input, because finish takes it as no signal. The answer to initialize
  // is awaited before the stop, so the server is known to be up and reading its requests.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, 0}) {
    SCOPED_TRACE(sig);
    auto serving = start_receiving({"mcp", "--owl", "mcp-owl"}, {});
    ASSERT_TRUE(serving);
    ASSERT_EQ(agent_row("mcp-owl").size(), 1u);
    serving->child->write_stdin(std::string(MCP_INITIALIZE) + std::string(MCP_WAIT));
    ASSERT_TRUE(serving->child->wait_for_out(R"("id":0,"result")"));
    if (sig == 0) serving->child->close_stdin();
    EXPECT_EQ(serving->child->finish(sig), 0) << serving->child->err;
    EXPECT_EQ(agent_row("mcp-owl"), Rows{});
    // finish has collected the output to its end, so an answer that is missing here was never
    // written.
    EXPECT_EQ(serving->child->out.find(R"("id":1)"), std::string::npos);
  }
}

// One server entry for every project (qel setup --user) names no owl: the
// server is then the owl of its directory, as qel hook names it, or
// QEL_OWL's.
TEST_F(QelCli, McpWithoutAnOwlIsTheOwlOfItsDirectory) {
  const fs::path project = tmp.path() / "My Project";
  fs::create_directories(project);
  // The shell changes directory before the exec, so this is the server's working directory, and
  // /dev/null ends its input at once, so it exits by itself. The blank in "My Project" becomes a
  // hyphen in the owl's name.
  const char* script = "cd \"$1\" && exec \"$0\" mcp </dev/null";
  ProcessResult r = test::run_process({"/bin/sh", "-c", script, QEL, project.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" as My-Project"));
  // The directory is the same as before, so the name from the environment must have gone before
  // that of the directory.
  r = test::run_process({"/bin/sh", "-c", script, QEL, project.string()}, {{"QEL_OWL", "named"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" as named"));
}

// A host that stopped reading and then tells the server to end, by a
// signal or by closing its input: the server still ends within its bounds,
// its row gone, and what is sent afterwards waits in the spool.
TEST_F(QelCli, McpEndsWhileItsOutputIsBlocked) {
  for (int sig : {SIGTERM, 0}) {
    SCOPED_TRACE(sig);
    auto serving = start_receiving({"mcp", "--owl", "mcp-owl"}, {});
    ASSERT_TRUE(serving);
    ASSERT_EQ(agent_row("mcp-owl").size(), 1u);
    // Answers to tools/list, some kB each, beyond what the output pipe holds.
    std::string requests(MCP_INITIALIZE);
    for (int id = 1; id <= 40; ++id)
      requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"tools/list"})"
                  "\n";
    // The 40 requests come to about 2 kB, far below what a pipe holds, so this write returns even
    // when the server has stopped reading. Nothing reads the answers, so only the server's side
    // fills up.
    serving->child->write_stdin(requests);
    if (sig == 0)
      serving->child->close_stdin();
    else
      ::kill(serving->child->pid(), sig);
    std::optional<int> status = serving->child->exit_within(10s);
    ASSERT_TRUE(status) << "still running 10 s after the stop";
    EXPECT_EQ(agent_row("mcp-owl"), Rows{});
    // A Spooled route shows that senders are no longer led to the address of the ended server. The
    // perch is removed afterwards, so that the second round starts without the late message.
    auto route = try_deliver_message("mcp-owl", "late", "after the stop");
    ASSERT_TRUE(route) << to_string(route.error());
    EXPECT_EQ(*route, DeliveryRoute::Spooled);
    fs::remove_all(owlery() / "mcp-owl");
  }
}

// Beside a live receiver of its owl it does not register, and its waits
// are answered from the spool, which the other receiver stores into.
TEST_F(QelCli, McpBesideAnotherLiveReceiverWatchesTheSpool) {
  auto holder = start_listening("mcp-owl");
  ASSERT_TRUE(holder);
  // Kept for the comparison at the end: the server must neither replace the holder's row when it
  // starts nor remove it when it ends.
  const Rows row = agent_row("mcp-owl");
  Spawned serving({QEL, "mcp", "--owl", "mcp-owl"});
  ASSERT_TRUE(serving.read_until([&] {
    return serving.err.find("watching the spool") != std::string::npos;
  })) << serving.err;
  serving.write_stdin(std::string(MCP_INITIALIZE) + std::string(MCP_WAIT));
  ASSERT_TRUE(serving.wait_for_out(R"("id":0,"result")"));
  // Stored straight into the spool, without a connection to anyone, so the answer can come only
  // from the server's watch on that file.
  ASSERT_TRUE(test::ok(enqueue_message(owlery() / "mcp-owl", "someone", "spooled meanwhile")));
  EXPECT_TRUE(serving.wait_for_out("spooled meanwhile")) << serving.out;
  serving.close_stdin();
  EXPECT_EQ(serving.finish(), 0);
  EXPECT_EQ(agent_row("mcp-owl"), row);
  EXPECT_EQ(holder->child->finish(SIGTERM), 0);
}

// A send returns once the kernel holds its frame, before the receiver has
// stored it; a fetch asked after it returns it all the same. Here another
// writer holds the spool's lock, so that the receiver cannot commit, until
// the fetch has been answered or a second has passed.
TEST_F(QelCli, McpFetchAfterLiveSendsReturnsThemWhileTheirCommitWaits) {
  ASSERT_TRUE(test::ok(enqueue_message(owlery() / "mcp-owl", "s", "spooled first")));
  auto serving = start_receiving({"mcp", "--owl", "mcp-owl"}, {});
  ASSERT_TRUE(serving);
  Spawned& child = *serving->child;
  child.write_stdin(std::string(MCP_INITIALIZE));
  ASSERT_TRUE(child.wait_for_out(R"("id":0,"result")"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(spool("mcp-owl").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, &sqlite3_close);
  // BEGIN IMMEDIATE takes SQLite's write lock without writing anything. A commit by the server has
  // to wait for it, while reading the spool is still possible.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::string> sent{"spooled first"};
  for (int i = 0; i < 10; ++i) {
    sent.push_back("live " + std::to_string(i));
    auto route = try_deliver_message("mcp-owl", "s", sent.back());
    ASSERT_TRUE(route) << to_string(route.error());
    // A live route leaves the storing to the receiver. While the lock is held none of these ten
    // messages can be committed, so a fetch that looked only at the spool would miss them all.
    ASSERT_EQ(*route, DeliveryRoute::Live);
  }
  child.write_stdin(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fetch_messages",)"
      R"("arguments":{"limit":100}}})"
      "\n");
  const std::string answered = R"("id":1,"result")";
  (void)child.read_until([&] { return child.out.find(answered) != std::string::npos; }, 1s);
  // Either way of answering is allowed: while the lock is held, or after the commit once it is
  // free. Holding it longer could turn the second way into a failure by timeout.
  ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(child.wait_for_out(answered)) << child.err;
  // Finds the start of the line that holds the answer. When no line feed comes before it, rfind
  // gives npos, and npos + 1 wraps to 0, the start of the output.
  const std::size_t start = child.out.rfind('\n', child.out.find(answered)) + 1;
  const auto answer =
      nlohmann::ordered_json::parse(child.out.substr(start, child.out.find('\n', start) - start));
  std::vector<std::string> fetched;
  for (const auto& m : answer["result"]["structuredContent"]["messages"])
    fetched.push_back(m["body"].get<std::string>());
  // The message spooled beforehand comes first, then the ten live ones in the order of sending:
  // eleven, with none missing or doubled.
  EXPECT_EQ(fetched, sent);
  child.close_stdin();
  EXPECT_EQ(child.finish(), 0) << child.err;
}

#ifdef QEL_FAILING_SYNC
// As qel send says it: a send_message whose commit failed to sync may have
// stored its row, and the next send to that spool opens it afresh.
TEST_F(QelCli, McpSendWhoseCommitFailsToSyncSaysTheMessageMayNotHaveBeenStored) {
  auto send = [](int id, const char* to) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"send_message","arguments":{"to":")" + to +
           R"(","body":"b"}}})"
           "\n";
  };
  ASSERT_EQ(qel({"send", "render-owl", "first"}).exit_code, 0);
  const fs::path input = tmp.path() / "input";
  // Three sends in one session: to the failing spool, to one that works, and to the failing one
  // again. The input is a file, so its end stops the server, which exits with 0 although two of
  // its calls failed.
  test::write_all(input, std::string(MCP_INITIALIZE) + send(1, "render-owl") +
                             send(2, "other-owl") + send(3, "render-owl"));
  const char* asan = std::getenv("ASAN_OPTIONS");
  ProcessResult r = test::run_process(
      {"/bin/sh", "-c", "exec \"$0\" mcp --owl me < \"$1\"", QEL, input.string()},
      {{"LD_PRELOAD", QEL_FAILING_SYNC},
       {"QEL_FAIL_SYNC_SUFFIX", "/render-owl/spool.db-wal"},
       {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The failure is a tool result with isError set and not a JSON-RPC error, and it uses the words
  // of the command line. The third answer has to equal the first, so one failure must not change
  // how the next is told.
  const std::string uncertain =
      R"j({"content":[{"type":"text","text":"message to render-owl may not have been stored: )j"
      R"j(disk I/O error (SQLite 10, extended 1034)"}],"isError":true})j";
  EXPECT_THAT(r.out, HasSubstr(R"({"jsonrpc":"2.0","id":1,"result":)" + uncertain));
  EXPECT_THAT(
      r.out,
      HasSubstr(
          R"j("id":2,"result":{"content":[{"type":"text","text":"{\"route\":\"spool\",\"id\":1,\"address\":null}"}])j"));
  EXPECT_THAT(r.out, HasSubstr(R"({"jsonrpc":"2.0","id":3,"result":)" + uncertain));
}
#endif

// ---------------------------------------------------------------------------
// recv, send --ttl, purge

std::optional<Listening> start_following(const std::string& owl,
                                         const std::vector<std::string>& extra = {}) {
  return start_receiving({"recv", "--follow", owl}, extra);
}

TEST_F(QelCli, RecvPrintsPendingMessagesOldestFirstAndMarksThemDelivered) {
  fs::path perch = owlery() / "render-owl";
  for (const char* body : {"one", "two\nlines", "three", "four"})
    ASSERT_TRUE(test::ok(enqueue_message(perch, "s", body)));
  // Row 3 is deferred, and row 4 ran out long ago: created at second 5 with 1 second to live. recv
  // must neither print nor mark them.
  ASSERT_TRUE(test::ok(defer_message(perch, 3)));
  test::exec_sql(perch / "spool.db",
                 "UPDATE messages SET ttl_seconds = 1, created_at = 5 WHERE id = 4");

  ProcessResult first = qel({"recv", "render-owl", "--limit", "1"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // The limit takes the oldest of the two rows that can be printed and leaves row 2 to the next
  // command, which prints it alone.
  EXPECT_EQ(first.out, "from: s\none\n\n");
  ProcessResult rest = qel({"recv", "--json", "render-owl"});
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  const std::string created =
      query_sql(perch / "spool.db", "SELECT created_at FROM messages WHERE id = 2")[0][0];
  EXPECT_EQ(rest.out, R"({"id":2,"from":"s","body":"two\nlines","created_at":")" +
                          time_of(std::stoll(created)) + R"(","created_at_epoch":)" + created +
                          R"(,"ttl_seconds":0,"expires_at":null,"live":false})"
                          "\n");
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT group_concat(delivered) FROM messages"),
            (Rows{{"1,1,0,0"}}))
      << "the deferred and the expired row stay as they were";
  // Rows 3 and 4 are still undelivered at this point, so an empty output also shows that a later
  // recv does not pick them up.
  EXPECT_EQ(qel({"recv", "render-owl"}).out, "");
  ProcessResult none = qel({"recv", "other-owl"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_FALSE(fs::exists(owlery() / "other-owl")) << "reading creates no perch";
}

TEST_F(QelCli, RecvFollowPrintsTheBacklogThenLiveMessagesAndStoresThem) {
  fs::path perch = owlery() / "render-owl";
  ASSERT_TRUE(test::ok(enqueue_message(perch, "early", "waiting")));
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto following = start_following("render-owl", {"--json"});
    ASSERT_TRUE(following);
    Spawned& child = *following->child;
    EXPECT_EQ(agent_row("render-owl")[0][0], following->address);
    ASSERT_EQ(qel({"send", "render-owl", "--from", "late", "live one"}).exit_code, 0);
    ASSERT_TRUE(child.wait_for_out("live one")) << child.out << child.err;
    EXPECT_EQ(child.finish(sig), 0) << child.err;
    EXPECT_EQ(agent_row("render-owl"), Rows{});
    // The one backlog row is printed in the first round only, as id 1 before the live message with
    // id 2. Later rounds have just their own live message, so the pair of lines is checked here
    // alone.
    if (sig == SIGHUP) {
      std::istringstream lines(child.out);
      std::string backlog, live;
      std::getline(lines, backlog);
      std::getline(lines, live);
      EXPECT_THAT(backlog, StartsWith(R"({"id":1,"from":"early","body":"waiting",)"));
      EXPECT_THAT(backlog, ::testing::EndsWith(R"("live":false})"));
      EXPECT_THAT(live, StartsWith(R"({"id":2,"from":"late","body":"live one",)"));
      // "live" tells the two ways apart: false for a row that waited in the spool, true for a
      // message that came over the connection. The live one has an id too, which it gets by being
      // stored before it is shown.
      EXPECT_THAT(live, ::testing::EndsWith(R"("live":true})"));
      EXPECT_TRUE(test::matches_line(backlog, JsonObject::Message));
      EXPECT_TRUE(test::matches_line(live, JsonObject::Message));
    }
  }
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT body, delivered FROM messages ORDER BY id"),
            (Rows{{"waiting", "1"}, {"live one", "1"}, {"live one", "1"}, {"live one", "1"}}))
      << "every live message was stored, then marked once shown";
}

// Collects the ids from output with one JSON object on each line, by a pattern instead of a
// parser. The pattern is anchored to the start of the line, so an "id" inside a body is not taken;
// lines of another form are passed over.
std::vector<std::int64_t> printed_ids(const std::string& json_lines) {
  std::vector<std::int64_t> ids;
  const std::regex id(R"(^\{"id":(\d+),)");
  std::istringstream lines(json_lines);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, id)) ids.push_back(std::stoll(m[1]));
  }
  return ids;
}

TEST_F(QelCli, TwoReadersAtOnceNeverPrintOneMessageTwice) {
  // Five rounds of 60 rows give 300 messages in one spool. Each round sets a recv on a second
  // thread against one on this thread; how the two share the rows is left open.
  constexpr int ROUNDS = 5, ROWS = 60;
  const fs::path perch = owlery() / "render-owl";
  std::vector<std::int64_t> all;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < ROWS; ++i) ASSERT_TRUE(test::ok(enqueue_message(perch, "s", "m")));
    ProcessResult results[2];
    std::thread other([&] { results[1] = qel({"recv", "--json", "render-owl"}); });
    results[0] = qel({"recv", "--json", "render-owl"});
    other.join();
    for (const ProcessResult& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      for (std::int64_t id : printed_ids(r.out)) all.push_back(id);
    }
  }
  // Sorted together, the ids of both readers must be 1 to 300. A message printed twice would
  // repeat an id and a lost one would leave a gap, so one comparison covers both.
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> expected(ROUNDS * ROWS);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected) << "every message printed exactly once";
}

// The second reader says at once whom it waits for, and how long; it gives
// up after that wait. A second follower does the same.
TEST_F(QelCli, AReaderBesideAFollowerSaysAtOnceWhoReadsThenWaits) {
  auto following = start_following("render-owl");
  ASSERT_TRUE(following);
  ASSERT_TRUE(test::ok(enqueue_message(owlery() / "render-owl", "s", "for the follower")));
  const std::string pid = std::to_string(following->child->pid());
  const std::string waits =
      "qel: render-owl is being read by process " + pid + "; waiting up to 5 s for it\n";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{QEL, "recv", "render-owl"}, {QEL, "recv", "-f", "render-owl"}}) {
    SCOPED_TRACE(argv[2]);
    // Taken before the reader starts, so its start-up time counts towards both bounds: under 4 s
    // to the notice, which therefore did not wait for the end, and at least 5 s to giving up.
    const auto start = std::chrono::steady_clock::now();
    Spawned reader(argv);
    ASSERT_TRUE(reader.read_until([&] { return reader.err == waits; }, 4s)) << reader.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "said before the wait ends";
    EXPECT_EQ(reader.finish(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(reader.out, "");
    EXPECT_EQ(reader.err,
              waits + "qel: render-owl is still being read by process " + pid + " after 5 s\n");
  }
  // The two readers have come and gone without taking the message from the follower, which prints
  // it itself.
  EXPECT_TRUE(following->child->wait_for_out("for the follower"));
}

// A taker of the frames kept apart waits for another as recv does: it says
// at once whose the lock is, and goes on once it is let go.
TEST_F(QelCli, RecvUnverifiedBesideAnotherTakerSaysWhoHoldsItThenTakes) {
  const fs::path perch = owlery() / "render-owl";
  fs::create_directories(perch);
  test::write_all(perch / UNVERIFIED_FILE, "");  // an empty database: no frame kept
  // The test plays the other taker: it writes its pid into the lock file, for the waiting command
  // to name, and then locks the file. O_CLOEXEC is needed because a flock lock belongs to the open
  // file. A copy of fd in the spawned command would keep the lock held after the close below.
  const int fd = ::open((perch / ".unverified-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Spawned taker({QEL, "recv", "--unverified", "--drop", "render-owl"});
  const std::string waits =
      "qel: render-owl is being read by process " + pid + "; waiting up to 5 s for it\n";
  // The result is kept and judged only after the close, so the lock is let go either way and the
  // taker can come to its end.
  const bool said = taker.read_until([&] { return taker.err == waits; }, 4s);
  ::close(fd);  // lets go of the lock
  EXPECT_TRUE(said) << taker.err;
  EXPECT_EQ(taker.finish(), 0);
  EXPECT_EQ(taker.out, "dropped 0 frames\n");
  EXPECT_EQ(taker.err, waits);
}

// A follower refused because another receiver holds the owl has printed
// and taken nothing; one whose spool cannot be made registers nothing.
TEST_F(QelCli, ARefusedFollowerPrintsTakesAndRegistersNothing) {
  // listen holds the owl's registration but does not take what is in the spool. The message
  // enqueued below therefore stays pending unless the refused follower takes it.
  auto listening = start_listening("render-owl");
  ASSERT_TRUE(listening);
  const fs::path perch = owlery() / "render-owl";
  ASSERT_TRUE(test::ok(enqueue_message(perch, "s", "stays pending")));
  ProcessResult refused = qel({"recv", "--follow", "render-owl"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("qel: render-owl is already registered by the running "
                                      "process " +
                                      std::to_string(listening->child->pid())));
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT delivered FROM messages"), (Rows{{"0"}}));

  // A parent whose "nested" is a file: no perch can be made under it.
  fs::create_directories(owlery() / "file-parent");
  test::write_all(owlery() / "file-parent" / "nested", "");
  ProcessResult unstorable = qel({"recv", "--follow", "file-parent-w1"});
  EXPECT_EQ(unstorable.exit_code, 1);
  EXPECT_THAT(unstorable.err, StartsWith("qel: cannot prepare the spool of file-parent-w1: "
                                         "cannot create perch directory "));
  EXPECT_EQ(std::count(unstorable.err.begin(), unstorable.err.end(), '\n'), 1) << "one line";
  // No row is left, so no sender is led to a receiver that has nowhere to store.
  EXPECT_EQ(agent_row("file-parent-w1"), Rows{});
}

// Sends that returned success and are neither printed nor pending after
// `receiver` (its output never read, so its pipe fills) was killed with
// SIGKILL while eight senders ran, each message the size of the sync offer.
struct KillOutcome {
  int sent_ok = 0;
  // sent_ok less the distinct messages found afterwards.
  int lost = 0;
  int held = 0;  // frames the kernel held for the listener at the kill
};

// The frames the kernel holds for the listener at 127.0.0.1:`port`: its
// connections, taken or still waiting to be, with bytes of a frame not yet
// read (a peer's close adds one more, read as the end).
int frames_held_by_kernel(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  int held = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues;
    fields >> slot >> here >> there >> state >> queues;
    if (here != local || (state != "01" && state != "08")) continue;  // established, close-wait
    // The column reads sent:received in hexadecimal. In 00000000:0000053A the second half is 1,338
    // bytes not yet read, so that connection counts; 00000001 is a close with no data before it
    // and does not.
    if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) > 1) ++held;
  }
  return held;
}

// With `port`, the receiver is stopped (SIGSTOP) halfway, the senders finish
// against the kernel alone, and what the kernel then holds is counted
// before the signal.
KillOutcome kill_while_sending(Spawned& receiver, const fs::path& spool_db, int sig = SIGKILL,
                               int port = 0) {
  // Half of them is well past what reading may hold, so that a receiver
  // that stored nothing fails the bound.
  constexpr int SENDERS = 8, EACH = 100;
  // A body is its id, a blank and this padding, as in "m-3-17 xxx...". The id is unique over all
  // senders and the blank ends it, so it can be recovered both from a printed line and from a
  // stored row.
  const std::string padding(1300, 'x');
  std::atomic<int> sent_ok{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < EACH; ++i) {
        const std::string id = "m-" + std::to_string(s) + "-" + std::to_string(i);
        // Only an exit status of 0 counts, because that is the promise under test. The counter is
        // atomic, as eight threads raise it while this function reads it.
        if (qel({"send", "render-owl", id + " " + padding}).exit_code == 0) ++sent_ok;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits for 400 of the 800 sends, so that the signal falls among running senders. The 60 s bound
  // brings the test to its checks even when sends are failing.
  while (sent_ok < SENDERS * EACH / 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  int held = 0;
  if (port > 0) {
    ::kill(receiver.pid(), SIGSTOP);
    // Joined before the count, because a sender still running could add to the queues after they
    // had been counted.
    for (auto& t : senders) t.join();
    held = frames_held_by_kernel(port);
  }
  ::kill(receiver.pid(), sig);
  // Collects what the receiver wrote before its end: a pipe keeps its bytes after the writer has
  // gone. No second signal is sent, and the exit status is of no use here.
  receiver.finish();
  // Without a port the senders are still at work here. They go on after the receiver's end, and
  // all of them must have finished before the spool is read; those joined above are no longer
  // joinable.
  for (auto& t : senders)
    if (t.joinable()) t.join();
  std::set<std::string> seen;
  std::istringstream printed(receiver.out);
  // Only the first line of a body starts with m-, not the "from:" lines or the blank ones. The set
  // takes an id once, even when a message was printed and is still pending as well, as delivery at
  // least once allows.
  for (std::string line; std::getline(printed, line);)
    if (line.starts_with("m-")) seen.insert(line.substr(0, line.find(' ')));
  if (fs::exists(spool_db))
    for (const auto& row : query_sql(spool_db,
                                     "SELECT substr(body, 1, instr(body, ' ') - 1) "
                                     "FROM messages WHERE delivered = 0"))
      seen.insert(row[0]);
  // A sender whose connection waited in the queue past its linger closed
  // before it could be told: its frame is kept apart for the user, not lost.
  const fs::path kept = spool_db.parent_path() / "unverified.db";
  if (fs::exists(kept))
    for (const auto& row :
         query_sql(kept, "SELECT substr(body, 1, instr(body, ' ') - 1) FROM frames"))
      seen.insert(row[0]);
  // With 800 acknowledged sends and 700 ids found, lost is 100. An id found for a send that was
  // not acknowledged would lower the number, which is why the callers also expect all 800 to have
  // succeeded.
  return {sent_ok, sent_ok - static_cast<int>(seen.size()), held};
}

// Every send that returned success is printed or still pending afterwards,
// except what the receiver had not yet stored: what the kernel held for it
// (its accept queue, and connections not yet read), which grows with how
// far a loaded machine lets it fall behind, and the frames read and not
// yet committed, which reading keeps to 256. The receiver is stopped halfway
// and the senders go on, so that the kernel holds the second half.
TEST_F(QelCli, KillingRecvFollowLosesNoMessageItHadRead) {
  auto following = start_following("render-owl");
  ASSERT_TRUE(following);
  const int port = std::stoi(following->address.substr(following->address.rfind(':') + 1));
  KillOutcome outcome = kill_while_sending(*following->child, spool("render-owl"), SIGKILL, port);
  std::cout << "recv --follow: " << outcome.lost << " of " << outcome.sent_ok
            << " acknowledged sends lost, " << outcome.held << " of them held by the kernel\n";
  EXPECT_EQ(outcome.sent_ok, 800);
  // Judges only what had left the kernel: with 380 lost and 200 of them held, 180 were in the
  // receiver's hands, which is within the bound.
  EXPECT_LE(outcome.lost - outcome.held, 256);
}

// With standard output closed, the next file qel opens would take its
// number: the message would be written there and marked as shown.
TEST_F(QelCli, RecvWithItsOutputClosedShowsNothingAndTakesNothing) {
  ASSERT_TRUE(test::ok(enqueue_message(owlery() / "render-owl", "s", "kept for a reader")));
  // The shell's >&- closes descriptor 1 just before the exec. Spawned cannot stand in for this,
  // since it puts a pipe on each of the three standard streams.
  ProcessResult r = test::run_process({"/bin/sh", "-c", "exec \"$0\" recv render-owl >&-", QEL});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot write to standard output"));
  EXPECT_EQ(query_sql(spool("render-owl"), "SELECT delivered FROM messages"), (Rows{{"0"}}));
  // The lock file in the perch is searched for the body: had it been given descriptor 1, the
  // message would have been written into it.
  EXPECT_THAT(test::read_all(owlery() / "render-owl" / ".reader-lock"),
              ::testing::Not(HasSubstr("kept for a reader")));
}

// A stop, unlike a kill, loses nothing: the row goes first, so that senders
// spool, and what the kernel had taken for the listener is read and stored.
TEST_F(QelCli, StoppingRecvFollowLosesNoAcknowledgedSend) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto following = start_following("render-owl");
    ASSERT_TRUE(following);
    // No port is given, so the receiver is not halted first. The signal reaches it while about
    // half of the messages are still to come, and it has to shut down among senders that are
    // connecting.
    KillOutcome outcome = kill_while_sending(*following->child, spool("render-owl"), sig);
    EXPECT_EQ(outcome.sent_ok, 800);
    EXPECT_EQ(outcome.lost, 0);
    // The next round uses the same message ids. A row left over from this one would count as found
    // and could hide a loss.
    fs::remove_all(owlery() / "render-owl");
  }
}

// A stop while nobody reads the output: the receiver still ends, within its
// bounds (a write gives up a second after the stop), and unregisters; what
// it stored and could not print stays pending.
TEST_F(QelCli, RecvFollowStopsWhileItsOutputIsBlocked) {
  auto following = start_following("render-owl");
  ASSERT_TRUE(following);
  constexpr int SENT = 40;  // of 8 kB: more than a pipe holds
  // 40 bodies of 8,192 bytes are 327,680 bytes, five times the 65,536 that a Linux pipe holds by
  // default.
  for (int i = 0; i < SENT; ++i) {
    auto route = try_deliver_message("render-owl", "", std::string(8192, 'b'));
    ASSERT_TRUE(route) << to_string(route.error());
    ASSERT_EQ(*route, DeliveryRoute::Live);
  }
  const fs::path db = spool("render-owl");
  // All 40 are in the spool before the signal goes out, so whatever is pending at the end was
  // stored and not printed, rather than never stored.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return fs::exists(db) && query_sql(db, "SELECT count(*) FROM messages")[0][0] == "40";
      },
      10s));
  ::kill(following->child->pid(), SIGTERM);
  std::optional<int> status = following->child->exit_within(10s);
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(query_sql(owlery() / ".registry", "SELECT count(*) FROM agents"), (Rows{{"0"}}));
  const Rows pending = query_sql(db, "SELECT count(*) FROM messages WHERE delivered = 0");
  // How many messages fit into the pipe varies, so the test asks only that some are pending. None
  // at all would mean that rows were marked as delivered although nobody could have been shown
  // them.
  EXPECT_GT(std::stoi(pending[0][0]), 0);
}

// Standard output is never read, so the printer stalls on a full pipe; the
// notices of peers that close inside a frame must not stall the reading and
// storing with it.
TEST_F(QelCli, RecvFollowStoresEveryAcknowledgedSendWhileItsOutputIsNeverRead) {
  auto following = start_following("render-owl");
  ASSERT_TRUE(following);
  const SocketAddress address = *parse_socket_address(following->address);
  const std::string big(8192, 'b');
  int acknowledged = 0;
  // An ASSERT in a lambda leaves only the lambda, so a failed send does not raise acknowledged,
  // and the number waited for at the end is that of the sends that succeeded.
  auto send = [&](const std::string& body) {
    auto route = try_deliver_message("render-owl", "", body);
    ASSERT_TRUE(route) << to_string(route.error());
    EXPECT_EQ(*route, DeliveryRoute::Live);
    ++acknowledged;
  };
  // 20 bodies of 8,192 bytes are 163,840 bytes, against the 65,536 that a Linux pipe holds by
  // default, so the printer cannot get them all out.
  for (int i = 0; i < 20; ++i) send(big);  // more than the pipe holds
  for (int i = 0; i < 50; ++i) {
    auto peer = tcp_connect(address, 2s);
    ASSERT_TRUE(peer);
    send_bytes(**peer, "\x00\x00\x01\x00partial");
  }
  for (int i = 0; i < 30; ++i) send("after the notices " + std::to_string(i));
  EXPECT_TRUE(test::wait_until(
      [&] {
        // The receiver makes the table with its first append.
        return fs::exists(spool("render-owl")) &&
               query_sql(spool("render-owl"),
                         "SELECT count(*) FROM sqlite_master WHERE name = 'messages'") ==
                   Rows{{"1"}} &&
               query_sql(spool("render-owl"), "SELECT count(*) FROM messages") ==
                   Rows{{std::to_string(acknowledged)}};
      },
      20s))
      << query_sql(spool("render-owl"), "SELECT count(*) FROM messages")[0][0] << " of "
      << acknowledged << " stored";
}

// A home on a file system of 1 MiB, filled by the messages themselves: the
// receiver that can no longer store stops taking, and every send that
// succeeded is in the spool or was printed, also after a SIGKILL.
TEST_F(QelCli, RecvFollowOnAFullDiskLosesNoAcknowledgedSend) {
  const fs::path small = tmp.path() / "small";
  fs::create_directories(small);
  // The user is tested first, so without root no mount is tried. Where even root may not mount, as
  // in many containers, the exit status of mount leads to the same skip.
  if (::geteuid() != 0 ||
      test::run_process({"/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small.string()})
              .exit_code != 0)
    GTEST_SKIP() << "cannot mount a 1 MiB file system here (needs root)";
  // Unmounts on every way out of the test, also after a failed ASSERT. It is declared before the
  // follower and so destroyed after it, when the child that uses the file system has been killed.
  // The sandbox belongs to the fixture and is removed later still.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)test::run_process({"/bin/umount", "-l", at.string()}); }
  } unmount{small};
  test::set_env_var("QEL_HOME", (small / "home").string());
  auto following = start_following("render-owl");
  ASSERT_TRUE(following);
  Spawned& child = *following->child;
  const std::string padding(8000, 'x');
  std::vector<std::string> acknowledged;
  int failed = 0;
  // 200 bodies of a little over 8,000 bytes come to more than 1.6 million bytes, against the
  // 1,048,576 of the file system, so it has to fill on the way. A send that fails only raises
  // failed, and the test claims nothing for its message.
  for (int i = 0; i < 200; ++i) {
    const std::string id = "m-" + std::to_string(i) + " ";
    if (try_deliver_message("render-owl", "", id + padding))
      acknowledged.push_back(id);
    else
      ++failed;
    child.read_until([] { return false; }, 1ms);
  }
  EXPECT_GT(failed, 0) << "the file system never filled";
  // Lists the ids that were acknowledged but are neither in the spool nor in the output collected
  // so far. Both the SQL and the id keep the blank after the number, so that "m-1 " is not found
  // inside "m-12 ".
  auto lost_now = [&] {
    std::set<std::string> kept;
    for (const auto& row : query_sql(small / "home" / "owlery" / "render-owl" / "spool.db",
                                     "SELECT substr(body, 1, instr(body, ' ')) FROM messages"))
      kept.insert(row[0]);
    std::vector<std::string> lost;
    for (const std::string& id : acknowledged)
      if (!kept.contains(id) && child.out.find(id) == std::string::npos) lost.push_back(id);
    return lost;
  };
  // What it had read when it stopped taking is printed within moments.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!lost_now().empty() && std::chrono::steady_clock::now() < deadline)
    child.read_until([] { return false; }, 100ms);
  child.finish(SIGKILL);
  // Made anew after finish, which has read what was left in the pipe: a message that only now
  // reached child.out counts as printed.
  const std::vector<std::string> lost = lost_now();
  EXPECT_THAT(lost, ::testing::IsEmpty()) << acknowledged.size() << " acknowledged\n" << child.err;
}

TEST_F(QelCli, SendTakesATimeToLiveAsADuration) {
  // A bare number is in seconds, and s, m, h and d multiply by 1, 60, 3,600 and 86,400, so 7d
  // gives 604800. 0 is accepted and stored as 0. The largest value in the list, 2147483648, is 2
  // to the power of 31.
  const std::pair<const char*, const char*> accepted[] = {{"90", "90"},
                                                          {"30s", "30"},
                                                          {"5m", "300"},
                                                          {"2h", "7200"},
                                                          {"7d", "604800"},
                                                          {"0", "0"},
                                                          {"2147483648", "2147483648"}};
  for (const auto& [ttl, seconds] : accepted) {
    SCOPED_TRACE(ttl);
    ProcessResult r = qel({"send", "render-owl", "--ttl", ttl, "brief"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        query_sql(spool("render-owl"), "SELECT ttl_seconds FROM messages ORDER BY id DESC LIMIT 1"),
        (Rows{{seconds}}));
  }
  ASSERT_EQ(qel({"send", "render-owl", "plain"}).exit_code, 0);
  EXPECT_EQ(
      query_sql(spool("render-owl"), "SELECT ttl_seconds FROM messages ORDER BY id DESC LIMIT 1"),
      (Rows{{"0"}}));
  // Removed so that its absence after the loop shows that every refusal came before anything was
  // made.
  fs::remove_all(home());
  // The last three are too large, each in its own way: twenty digits do not fit a 64-bit number,
  // 2147483649 is one past the limit, and 35791395 minutes are a small number but come to
  // 2147483700 seconds.
  for (const char* ttl : {"-5", "abc", "", "5w", "1.5h", "+5", "5 s", "s", "99999999999999999999",
                          "2147483649", "35791395m"}) {
    SCOPED_TRACE(ttl);
    ProcessResult r = qel({"send", "render-owl", "--ttl", ttl, "x"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "qel: --ttl: expected a duration such as 30s, 5m, 2h or 7d, got '" +
                         std::string(ttl) + "' (see 'qel send --help')\n");
  }
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(QelCli, SendSaysWhereTheMessageWentWhenAsked) {
  // This send makes the perch, so two lines appear: the notice that is given without being asked
  // for, and the one that -v adds. The second send finds the perch, and with --json alone its
  // standard error stays empty.
  ProcessResult spooled = qel({"send", "-v", "render-owl", "first"});
  EXPECT_EQ(spooled.exit_code, 0) << spooled.err;
  EXPECT_EQ(spooled.out, "");
  EXPECT_EQ(spooled.err,
            "qel: no owl 'render-owl' yet: made its perch and spooled the message\n"
            "qel: spooled for render-owl as message 1\n");
  ProcessResult json = qel({"send", "--json", "render-owl", "second"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, R"({"route":"spool","id":2,"address":null})"
                      "\n");
  EXPECT_EQ(json.err, "");

  auto listening = start_listening("render-owl");
  ASSERT_TRUE(listening);
  ProcessResult live = qel({"send", "-v", "--json", "render-owl", "third"});
  EXPECT_EQ(live.exit_code, 0) << live.err;
  // A live message has no id, as the sender stores nothing, and a spooled one has no address. The
  // field that does not apply is null and not left out, so both routes give the same keys.
  EXPECT_EQ(live.out, R"({"route":"live","id":null,"address":")" + listening->address + "\"}\n");
  EXPECT_EQ(live.err, "qel: delivered to render-owl at " + listening->address + "\n");
  EXPECT_TRUE(listening->child->wait_for_out("third"));
  EXPECT_EQ(listening->child->finish(SIGTERM), 0);
}

TEST_F(QelCli, SpoolShowsTheStateOfEachRow) {
  fs::path perch = owlery() / "render-owl";
  for (const char* body : {"pending", "delivered", "deferred", "expired", "not yet expired"})
    ASSERT_TRUE(test::ok(enqueue_message(perch, "s", body)));
  test::exec_sql(perch / "spool.db", "UPDATE messages SET delivered = 1 WHERE id = 2");
  test::exec_sql(perch / "spool.db", "UPDATE messages SET deferred = 1 WHERE id = 3");
  // Row 4 is made 60 s older and given 60 s to live, so it runs out in the very second it was
  // first created. That second cannot be later than now, and reaching it already counts as
  // expired. Row 5 has an hour left and reads as pending.
  test::exec_sql(perch / "spool.db",
                 "UPDATE messages SET ttl_seconds = 60, created_at = created_at - 60 WHERE id = 4");
  test::exec_sql(perch / "spool.db", "UPDATE messages SET ttl_seconds = 3600 WHERE id = 5");
  ProcessResult r = qel({"spool", "render-owl"}, {{"COLUMNS", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> states;
  std::istringstream lines(r.out);
  // The first 15 characters are the ID and STATE columns with their gaps. What follows holds the
  // time and is not compared.
  for (std::string line; std::getline(lines, line);) states.push_back(line.substr(0, 15));
  EXPECT_EQ(states,
            (std::vector<std::string>{"ID  STATE      ", " 1  pending    ", " 2  delivered  ",
                                      " 3  deferred   ", " 4  expired    ", " 5  pending    "}));
}

// A terminal gives CJK and most emoji two columns and combining marks none.
TEST_F(QelCli, SpoolCutsLinesByDisplayWidth) {
  fs::path perch = owlery() / "render-owl";
  // Two characters of two columns each, an e whose combining accent adds none, and an x: 2 + 2 + 1
  // + 1 = 6 columns in 11 bytes.
  ASSERT_TRUE(test::ok(enqueue_message(perch, "s",
                                       "\xe6\x97\xa5\xf0\x9f\xa6\x89"
                                       "e\xcc\x81"
                                       "x")));
  const std::string when =
      time_of(std::stoll(query_sql(spool("render-owl"), "SELECT created_at FROM messages")[0][0]));
  const std::string prefix = " 1  pending    s     " + when + "  -    ";  // 48 columns
  // 48 + 6 = 54 fits whole. At 53 there are 5 columns, for both wide characters and the ellipsis.
  // At 52 the second wide character would leave no room for the ellipsis, so one of them and the
  // ellipsis take 3 of the 4 columns. At 50 there are 2, and a wide character beside the ellipsis
  // would need 3.
  const std::pair<const char*, std::string> cases[] = {
      {"54", prefix + "\xe6\x97\xa5\xf0\x9f\xa6\x89"
                      "e\xcc\x81"
                      "x"},  // the mark takes none
      {"53", prefix + "\xe6\x97\xa5\xf0\x9f\xa6\x89\u2026"},
      {"52", prefix + "\xe6\x97\xa5\u2026"},
      {"51", prefix + "\xe6\x97\xa5\u2026"},
      {"50", prefix + "\u2026"},
  };
  for (const auto& [columns, line] : cases) {
    SCOPED_TRACE(columns);
    ProcessResult r = qel({"spool", "render-owl"}, {{"COLUMNS", columns}});
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), line + "\n");
  }
}

// The columns line up whatever the senders' scripts, a sender too wide is
// cut, the time to live has its column, and a body of several lines is
// marked (a last line feed ends its last line).
TEST_F(QelCli, SpoolAlignsItsColumnsByDisplayWidth) {
  fs::path perch = owlery() / "render-owl";
  const struct {
    const char* from;
    std::int64_t ttl;
    const char* body;
  } rows[] = {
      {"\xe6\x97\xa5\xe6\x9c\xac", 0, "one"},    // two wide characters
      {"e\xcc\x81t\xc3\xa9", 90, "two\nlines"},  // a combining mark
      {"a-sender-id-longer-than-the-column", 300, "three\nlines\nhere\n"},
      {"", 604800, "x\n"},
      {"b", 5400, "\nstarts empty"},
  };
  for (const auto& row : rows) ASSERT_TRUE(test::ok(enqueue_message(perch, row.from, row.body)));
  // enqueue_message sets the time itself, so the rows are stored first and changed afterwards, by
  // an id that is the index plus 1. Created at 0, every row with a time to live has long expired,
  // and the first, with 0, stays pending.
  for (std::size_t i = 0; i < std::size(rows); ++i)
    test::exec_sql(perch / "spool.db", "UPDATE messages SET created_at = 0, ttl_seconds = " +
                                           std::to_string(rows[i].ttl) +
                                           " WHERE id = " + std::to_string(i + 1));
  auto blanks = [](std::size_t n) { return std::string(n, ' '); };
  const std::string when = "  1970-01-01T00:00:00Z  ";
  ProcessResult r = qel({"spool", "render-owl"}, {{"COLUMNS", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The sender's column is 24 wide: 4 columns of text and 20 blanks, 3 and 21, or 23 characters
  // and the ellipsis. A time to live takes the largest unit that divides it: 300 is 5m, 5400 is
  // 90m because it is no whole number of hours, and 90 stays 90s.
  EXPECT_EQ(r.out, "ID  STATE      FROM" + blanks(20) + "  CREATED" + blanks(13) + "  TTL  BODY\n" +
                       " 1  pending    \xe6\x97\xa5\xe6\x9c\xac" + blanks(20) + when +
                       "-    one\n" + " 2  expired    e\xcc\x81t\xc3\xa9" + blanks(21) + when +
                       "90s  two [+1 line]\n" + " 3  expired    a-sender-id-longer-than\u2026" +
                       when + "5m   three [+2 lines]\n" + " 4  expired    (none)" + blanks(18) +
                       when + "7d   x\n" + " 5  expired    b" + blanks(23) + when +
                       "90m   [+1 line]\n");
}

TEST_F(QelCli, PurgeDeletesOldDeliveredAndExpiredMessages) {
  fs::path perch = owlery() / "render-owl";
  for (const char* body : {"delivered", "expired", "pending", "new"})
    ASSERT_TRUE(test::ok(enqueue_message(perch, "s", body)));
  // After the updates only rows 1 and 2 may go: row 1 is delivered and two hours old, row 2 has
  // outlived its 60 s. Row 3 is just as old but pending, and row 4 is delivered but new, so both
  // survive a limit of one hour.
  test::exec_sql(perch / "spool.db",
                 "UPDATE messages SET created_at = created_at - 7200 WHERE id <= 3");
  test::exec_sql(perch / "spool.db", "UPDATE messages SET delivered = 1 WHERE id IN (1, 4)");
  test::exec_sql(perch / "spool.db", "UPDATE messages SET ttl_seconds = 60 WHERE id = 2");
  ProcessResult r = qel({"purge", "render-owl", "--older-than", "1h"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted 2 messages\n");
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT group_concat(body) FROM messages"),
            (Rows{{"pending,new"}}));
  // The range is that of --ttl: 24856 days are 2147558400 seconds, past 2147483648. A blank before
  // the number is refused as well.
  for (const char* bad :
       {"", "1w", "-5", "h", "1.5h", "+5", " 5", "99999999999999999999", "2147483649", "24856d"}) {
    ProcessResult refused = qel({"purge", "render-owl", "--older-than", bad});
    EXPECT_EQ(refused.exit_code, 2) << bad;
    EXPECT_EQ(refused.err,
              "qel: --older-than: expected a duration such as 30s, 5m, 2h or 7d, got '" +
                  std::string(bad) + "' (see 'qel purge --help')\n");
  }
  // 90 without a unit is 90 seconds. The delivered row was made moments ago and the other is
  // pending, so neither qualifies.
  EXPECT_EQ(qel({"purge", "render-owl", "--older-than", "90"}).out, "deleted 0 messages\n");
  EXPECT_FALSE(fs::exists(owlery() / "none")) << "no spool is created";
  EXPECT_EQ(qel({"purge", "none", "--older-than", "7d"}).out, "deleted 0 messages\n");
  EXPECT_FALSE(fs::exists(owlery() / "none"));
}

// ---------------------------------------------------------------------------
// status

TEST_F(QelCli, StatusOfAHomeNotYetMadeSaysSoAndCreatesNothing) {
  // Both forms have to describe the home without making it, so its absence is checked after the
  // second one.
  ProcessResult text = qel({"status"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "home    " + home().string() + " (not created yet)\nowlery  " +
                          owlery().string() + "\nsync    unset\nno owls\n");
  ProcessResult json = qel({"status", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc["home"], home().string());
  EXPECT_EQ(doc["home_exists"], false);
  EXPECT_EQ(doc["owls"], nlohmann::ordered_json::array());
  EXPECT_EQ(doc["sync"]["state"], "unset");
  EXPECT_TRUE(test::matches(doc, JsonObject::Status));
  EXPECT_FALSE(fs::exists(home()));
}

// qel status looks at every perch: it keeps no descriptor open for each,
// or a home of more owls than the usual limit of 1,024 descriptors could
// not be shown.
TEST_F(QelCli, StatusOfMoreOwlsThanItsDescriptorLimitShowsEveryOne) {
  // 300 perches stand against a limit of 128 descriptors, which the shell sets before the exec.
  // With one descriptor kept for each perch the command would run out before it had shown half of
  // them.
  constexpr int OWLS = 300;
  for (int i = 0; i < OWLS; ++i)
    ASSERT_TRUE(test::ok(enqueue_message(owlery() / ("owl-" + std::to_string(i)), "s", "b")));
  ProcessResult r =
      test::run_process({"/bin/sh", "-c", "ulimit -n 128 && exec \"$0\" status", QEL});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A match begins with the line feed before its row and ends inside the row, so neighbouring rows
  // never compete for the same line feed and each is counted. The 1 is the number of pending
  // messages.
  const std::regex shown("\nowl-[0-9]+ +1  ");
  EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), shown),
                          std::sregex_iterator()),
            OWLS)
      << r.out;
}

TEST_F(QelCli, StatusShowsALiveAStaleAndANestedOwl) {
  // alpha has a live receiver and no message of its own; the message to alpha-w1 goes to a perch
  // nested under it, which the table indents. beta has two messages, one of them moved back by two
  // hours, and a registry row whose process has ended, which must read as stale.
  auto listening = start_listening("alpha");
  ASSERT_TRUE(listening);
  ASSERT_EQ(qel({"send", "alpha-w1", "for the nested one"}).exit_code, 0);
  ASSERT_EQ(qel({"send", "beta", "first"}).exit_code, 0);
  ASSERT_EQ(qel({"send", "beta", "second"}).exit_code, 0);
  test::exec_sql(spool("beta"), "UPDATE messages SET created_at = created_at - 7200 WHERE id = 1");
  ASSERT_TRUE(
      test::ok(register_agent("beta", "127.0.0.1:1", test::ended_process_pid(), "t", owlery())));

  ProcessResult text = qel({"status"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  const std::string pid = std::to_string(listening->child->pid());
  EXPECT_THAT(text.out, HasSubstr("\nOWL         PENDING  OLDEST  RECEIVER\n"
                                  "alpha             0  -       live " +
                                  listening->address + " pid " + pid +
                                  "\n"
                                  "  alpha-w1        1  "));
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\nbeta              2  2h      stale "
                                                     "127\\.0\\.0\\.1:1 pid \\d+\n$")))
      << text.out;

  ProcessResult json = qel({"status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(doc["owls"].size(), 3u);
  EXPECT_TRUE(test::matches(doc, JsonObject::Status));
  // The array has the order of the table: alpha, then alpha-w1 nested under it, then beta. The
  // checks below rely on it when they index the array.
  EXPECT_EQ(doc["owls"][0]["receiver"], (nlohmann::ordered_json{{"state", "live"},
                                                                {"address", listening->address},
                                                                {"pid", listening->child->pid()}}));
  EXPECT_EQ(doc["owls"][0]["live"], true);
  EXPECT_EQ(doc["owls"][1]["id"], "alpha-w1");
  EXPECT_EQ(doc["owls"][1]["parent"], "alpha");
  EXPECT_EQ(doc["owls"][1]["pending"], 1);
  EXPECT_EQ(doc["owls"][2]["receiver"]["state"], "stale");
  EXPECT_EQ(doc["owls"][2]["receiver"]["address"], "127.0.0.1:1");
  EXPECT_EQ(doc["owls"][2]["live"], false);
  // At least and not exactly, because the time the test takes adds to the 7200 s that were
  // subtracted.
  EXPECT_GE(doc["owls"][2]["oldest_pending_age_seconds"].get<std::int64_t>(), 7200);
  EXPECT_EQ(listening->child->finish(SIGTERM), 0);
}

// ---------------------------------------------------------------------------
// perch, home, help and errors

TEST_F(QelCli, PerchPrintsTheDirectoryOfPlainAndNestedNames) {
  // x-torve is a plain name, so a hyphen alone does not nest. The endings -w3 and -ostrel do, and
  // what stands before them is the parent. The command only works out the path, so the directory
  // must still be missing afterwards.
  const std::pair<std::string, fs::path> cases[] = {
      {"render-owl", owlery() / "render-owl"},
      {"x-torve", owlery() / "x-torve"},
      {"render-owl-w3", owlery() / "render-owl" / "nested" / "render-owl-w3"},
      {"render-owl-ostrel", owlery() / "render-owl" / "nested" / "render-owl-ostrel"},
  };
  for (const auto& [name, dir] : cases) {
    ProcessResult r = qel({"perch", name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, dir.string() + "\n");
    EXPECT_FALSE(fs::exists(dir));
  }
  ProcessResult invalid = qel({"perch", "a/b"});
  EXPECT_EQ(invalid.exit_code, 2);
  EXPECT_EQ(invalid.out, "");
}

TEST_F(QelCli, LookingAtAHomeNotYetMadeCreatesNothing) {
  ProcessResult r = qel({"home"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, home().string() + "\n" + owlery().string() + "\n");
  ProcessResult perch = qel({"perch", "render-owl-w2"});
  EXPECT_EQ(perch.exit_code, 0) << perch.err;
  EXPECT_EQ(perch.out, (owlery() / "render-owl" / "nested" / "render-owl-w2").string() + "\n");
  // These commands only look, or like purge find nothing to act on. None of them may make the
  // home, so one check after the loop serves them all.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"spool", "render-owl"},
                                                  {"spool", "--json", "render-owl"},
                                                  {"status"},
                                                  {"purge", "render-owl", "--older-than", "1d"}}) {
    SCOPED_TRACE(command[0]);
    ProcessResult looked = qel(command);
    EXPECT_EQ(looked.exit_code, 0) << looked.err;
    EXPECT_EQ(looked.err, "");
  }
  EXPECT_FALSE(fs::exists(home()));
  ASSERT_EQ(qel({"send", "render-owl", "hi"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(spool("render-owl"))) << "send creates what it needs";
}

// A home that cannot be had is said on one line, with its path and what
// the system said, and no internal names.
TEST_F(QelCli, FatalLibraryErrorsAreShownAsQelMessagesWithThePath) {
  // All three variables are given here, because one left over from the environment of the test run
  // could supply a home. The byte \xc0 cannot occur in UTF-8, so the second HOME is set and yet
  // unusable.
  const std::pair<Env, std::string> homeless[] = {
      {{{"QEL_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}},
       "qel: HOME is not set: set QEL_HOME or HOME\n"},
      {{{"QEL_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", "/h\xc0"}},
       "qel: HOME is not UTF-8 text: set QEL_HOME, or HOME to a UTF-8 path\n"},
  };
  for (const auto& [env, err] : homeless) {
    SCOPED_TRACE(err);
    ProcessResult r = qel({"send", "render-owl", "hi"}, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
  }
  test::write_all(home(), "a file where the home should be");
  const std::vector<std::vector<std::string>> commands = {{"send", "render-owl", "hi"},
                                                          {"listen", "render-owl"},
                                                          {"recv", "render-owl"},
                                                          {"sync-offer", "render-owl"}};
  // The number of the system's error is left open, while its text and the path are fixed. The four
  // commands must fail with this one line, whatever each was about to do.
  const std::regex shape("qel: cannot create the owlery " + owlery().string() +
                         ": Not a directory \\(os error \\d+\\)\n");
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    ProcessResult r = qel(command);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_match(r.err, shape)) << r.err;
  }
  // Looking needs no owlery: a file in its place holds no perch.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"home"}, {"spool", "render-owl"}, {"status"}}) {
    SCOPED_TRACE(command[0]);
    EXPECT_EQ(qel(command).exit_code, 0);
  }
  EXPECT_TRUE(fs::is_regular_file(home()));
}

// The names that the help test goes through, kept by hand; mcp, hook, setup and sync are not among
// them. The test of the completions and the manual takes its names from the help itself and does
// not depend on this list.
const char* const COMMANDS[] = {"sync-offer", "send", "spool", "perch",  "home", "status",
                                "version",    "help", "recv",  "listen", "purge"};

// Help is the same however asked for, fits 80 columns, and the top level
// names the environment, the exit codes and examples.
TEST_F(QelCli, EveryCommandHasHelpWrappedAt80Columns) {
  // Counts bytes and not columns, so a character outside ASCII would weigh more than the one
  // column it takes.
  auto check_width = [](const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  };
  for (const char* sub : COMMANDS) {
    SCOPED_TRACE(sub);
    ProcessResult r = qel({sub, "--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("Usage: qel ") + sub));
    EXPECT_THAT(r.out, HasSubstr("--help"));
    EXPECT_EQ(qel({"help", sub}).out, r.out);
    check_width(r.out);
  }
  ProcessResult top = qel({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  // The line feed, the two blanks and the blank after the name make sure that the command has an
  // entry of its own. A word in a description does not satisfy this, nor does a longer name that
  // begins the same way, as sync-offer does for sync.
  for (const char* sub : COMMANDS) EXPECT_THAT(top.out, HasSubstr(std::string("\n  ") + sub + " "));
  EXPECT_THAT(top.out, HasSubstr("\n  QEL_HOME "));
  EXPECT_THAT(top.out, HasSubstr("Exit status:\n  0 "));
  EXPECT_THAT(top.out, HasSubstr("\n  1 "));
  EXPECT_THAT(top.out, HasSubstr("\n  2 "));
  EXPECT_THAT(top.out, HasSubstr("Examples:\n  qel recv --follow my-owl "));
  EXPECT_EQ(qel({"help"}).out, top.out);
  EXPECT_EQ(qel({"-h"}).out, top.out);
  check_width(top.out);
  EXPECT_FALSE(fs::exists(home()));
}

// The commands that `qel --help` lists, and the options of each that
// `qel COMMAND --help` lists: the one definition the completions and the
// manual are checked against.
std::map<std::string, std::set<std::string>> commands_from_help() {
  std::map<std::string, std::set<std::string>> commands;
  // Returns the lines under a title up to the next empty line. The + 3 steps over the line feed
  // before the title and the colon and line feed after it, to the first line of the section. The
  // title must occur in the text.
  auto section = [](const std::string& help, const std::string& title) {
    std::vector<std::string> lines;
    std::istringstream in(help.substr(help.find("\n" + title + ":\n") + title.size() + 3));
    for (std::string line; std::getline(in, line) && !line.empty();) lines.push_back(line);
    return lines;
  };
  for (const std::string& line : section(qel({"--help"}).out, "Subcommands")) {
    if (line.starts_with("   ")) continue;  // a description's second line
    // The name runs from the third character to the next blank, so a line that starts with "  send
    // " gives "send".
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    std::set<std::string>& options = commands[name];
    for (const std::string& option : section(qel({name, "--help"}).out, "Options")) {
      if (!option.starts_with("  -")) continue;
      // The names of one option stand before the first blank, joined by a comma, so "-n,--limit"
      // gives both -n and --limit. The value and the description after the blank are dropped.
      std::istringstream names(option.substr(2, option.find(' ', 2) - 2));
      for (std::string n; std::getline(names, n, ',');) options.insert(n);
    }
  }
  return commands;
}

// Asks the completion function itself what it offers for the last of the words. They go into the
// script in single quotes, so a word must hold none, and there must be at least one word.
// COMP_CWORD is the index of the last: for qel, help and st it is 2.
std::set<std::string> bash_completes(const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  ProcessResult r = test::run_process({"/bin/bash", "-c",
                                       "source \"$1\"; COMP_WORDS=(" + array +
                                           "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                           "; _qel; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                       "bash", std::string(QEL_SHARE_DIR) + "/qel.bash"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> out;
  std::istringstream lines(r.out);
  // With nothing to offer, printf still prints one empty line, which must not count as a
  // completion.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

TEST_F(QelCli, CompletionsAndTheManualNameEveryCommandAndOptionOfTheHelp) {
  const auto commands = commands_from_help();
  ASSERT_GE(commands.size(), 11u);
  ASSERT_TRUE(commands.at("send").contains("--ttl")) << "the help is read as it should be";
  // The options of qel itself, which commands_from_help does not collect; the command names join
  // them below.
  std::set<std::string> top = {"-h", "--help", "--version"};
  for (const auto& [name, options] : commands) top.insert(name);
  EXPECT_EQ(bash_completes({"qel", ""}), top);
  const std::string fish = test::read_all(fs::path(QEL_SHARE_DIR) / "qel.fish");
  const std::string zsh = test::read_all(fs::path(QEL_SHARE_DIR) / "_qel");
  const std::string man = test::read_all(fs::path(QEL_SHARE_DIR) / "qel.1");
  // The manual writes a hyphen as \-, so --ttl is looked for as \-\-ttl. After an insertion the
  // search goes on two characters further, past the backslash and the hyphen; one further it would
  // find the same hyphen for ever.
  auto roff = [](std::string text) {
    for (std::size_t at = 0; (at = text.find('-', at)) != std::string::npos; at += 2)
      text.insert(at, "\\");
    return text;
  };
  for (const auto& [name, options] : commands) {
    SCOPED_TRACE(name);
    std::set<std::string> want = options;
    std::set<std::string> got = bash_completes({"qel", name, "-"});
    // Only options are compared here, so other words that the completion offers are set aside.
    std::erase_if(got, [](const std::string& w) { return !w.starts_with('-'); });
    EXPECT_EQ(got, want);
    // Each command is described, and has its own case.
    EXPECT_THAT(fish, HasSubstr(" '" + name + "'\\t'"));
    EXPECT_THAT(fish, HasSubstr("\n    case '/" + name + "'\n"));
    EXPECT_THAT(zsh, HasSubstr("\n        '" + name + ":"));
    EXPECT_THAT(zsh, HasSubstr("\n    '/" + name + "')\n"));
    EXPECT_THAT(man, HasSubstr(".SS \"qel " + roff(name) + " [OPTIONS]"));
    for (const std::string& option : options) {
      SCOPED_TRACE(option);
      EXPECT_THAT(fish, HasSubstr(" '" + option + "'\\t'"));
      EXPECT_THAT(zsh, HasSubstr("\n        '" + option + ":"));
      if (option != "-h" && option != "--help") {
        EXPECT_THAT(man, HasSubstr(roff(option)));
      }
    }
  }
  EXPECT_EQ(bash_completes({"qel", "send", "--from", ""}), std::set<std::string>{})
      << "an option's value is the user's to write";
  EXPECT_EQ(bash_completes({"qel", "help", "st"}), (std::set<std::string>{"status"}));
  for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH ENVIRONMENT\n.TP\n\\fBQEL_HOME",
                              ".SH EXIT STATUS\n", ".SH EXAMPLES\n"})
    EXPECT_THAT(man, HasSubstr(section));
  EXPECT_FALSE(fs::exists(home()));
}

// Every usage error is one line: what is wrong, naming the option and the
// value, the nearest name when one was mistyped, and the help to read.
TEST_F(QelCli, UsageErrorsSayWhatAndWhereToLook) {
  const std::string long_id(300, 'q');
  // Each entry gives the words after qel and the whole message, to which the loop adds "qel: " and
  // a line feed. The help named in brackets is that of the innermost command recognised: sync
  // bogus points to qel sync --help, and an unknown command at the top to qel --help.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "a command is required (see 'qel --help')"},
      // Commands and options mistyped, with the nearest within two edits.
      {{"bogus"}, "unknown command 'bogus' (see 'qel --help')"},
      {{"sned"}, "unknown command 'sned': did you mean 'send'? (see 'qel --help')"},
      {{"stauts"}, "unknown command 'stauts': did you mean 'status'? (see 'qel --help')"},
      {{"help", "sned"}, "unknown command 'sned': did you mean 'send'? (see 'qel --help')"},
      {{"--bogus"}, "unknown option '--bogus' (see 'qel --help')"},
      {{"--verison"}, "unknown option '--verison': did you mean '--version'? (see 'qel --help')"},
      {{"send", "--bogus", "x", "y"}, "unknown option '--bogus' (see 'qel send --help')"},
      {{"send", "x", "-x"}, "unknown option '-x' (see 'qel send --help')"},
      {{"recv", "--folow", "x"},
       "unknown option '--folow': did you mean '--follow'? (see 'qel recv --help')"},
      {{"recv", "x", "--limti", "3"},
       "unknown option '--limti': did you mean '--limit'? (see 'qel recv --help')"},
      {{"recv", "x", "--limti=3"},
       "unknown option '--limti': did you mean '--limit'? (see 'qel recv --help')"},
      {{"status", "--jsn"},
       "unknown option '--jsn': did you mean '--json'? (see 'qel status --help')"},
      {{"sync"}, "a command is required (see 'qel sync --help')"},
      {{"sync", "bogus"}, "unknown command 'bogus' (see 'qel sync --help')"},
      {{"sync", "statsu"},
       "unknown command 'statsu': did you mean 'status'? (see 'qel sync --help')"},
      // Arguments and values.
      {{"perch", "a", "b"}, "unexpected argument 'b' (see 'qel perch --help')"},
      {{"send", "a", "b", "c", "d"}, "unexpected arguments 'c d' (see 'qel send --help')"},
      {{"spool"}, "OWL is required (see 'qel spool --help')"},
      {{"purge", "x"}, "--older-than is required (see 'qel purge --help')"},
      {{"purge", "x", "--older-than"},
       "--older-than needs a value (DURATION) (see 'qel purge --help')"},
      {{"recv", "x", "--json=maybe"}, "--json takes no value, got 'maybe' (see 'qel recv --help')"},
      {{"send", "x", "--from"}, "--from needs a value (see 'qel send --help')"},
      {{"spool", "x", "--limit", "abc"},
       "--limit: expected a number, 0 or more, got 'abc' (see 'qel spool --help')"},
      {{"recv", "x", "-n", "-1"},
       "--limit: expected a number, 0 or more, got '-1' (see 'qel recv --help')"},
      {{"purge", "x", "--older-than", "3q"},
       "--older-than: expected a duration such as 30s, 5m, 2h or 7d, got '3q' (see 'qel purge "
       "--help')"},
      {{"sync", "remind-later", "--for", "3q"},
       "--for: expected a duration such as 30s, 5m, 2h or 7d, got '3q' (see 'qel sync "
       "remind-later --help')"},
      {{"sync", "enable"}, "--remote is required (see 'qel sync enable --help')"},
      {{"setup", "claud-code"},
       "HOST: expected claude-code or codex, got 'claud-code': did you mean 'claude-code'? (see "
       "'qel setup --help')"},
      {{"send", "x", "--body-file", "f", "y"},
       "BODY excludes --body-file: give one or the other (see 'qel send --help')"},
      {{"send", "--from", "a\nb", "x", "y"},
       "--from must not contain a line feed (see 'qel send --help')"},
      {{"recv", "owl", "--address", "127.0.0.1:0"},
       "--address requires --follow (see 'qel recv --help')"},
      {{"recv", "owl", "--allow-non-loopback"},
       "--allow-non-loopback requires --follow (see 'qel recv --help')"},
      {{"recv", "-f", "owl", "--address", "0.0.0.0:0"},
       "0.0.0.0:0 is not a loopback address; add --allow-non-loopback to take messages from the "
       "network (see 'qel recv --help')"},
      {{"listen", "owl", "--address", "localhost:0"},
       "--address takes a numeric address and port such as 127.0.0.1:0 or [::1]:0, not "
       "'localhost:0' (see 'qel listen --help')"},
      // Owl ids, each refusal with its reason.
      {{"perch", "a/b"}, "not a valid owl id: 'a/b': it holds a slash (see 'qel perch --help')"},
      {{"spool", "..-w1"},
       "not a valid owl id: '..-w1': it nests under '..', which cannot name a perch (see 'qel "
       "spool --help')"},
      {{"recv", ".registry"},
       "not a valid owl id: '.registry': the registry's files take that name (see 'qel recv "
       "--help')"},
      {{"send", long_id, "hi"},
       "not a valid owl id: '" + long_id +
           "': it is 300 bytes long, and a file name holds at most 255 (see 'qel send --help')"},
      {{"mcp", "--owl", long_id},
       "not a valid owl id: '" + long_id +
           "': it is 300 bytes long, and a file name holds at most 255 (see 'qel mcp --help')"},
  };
  // The comparison is exact, so it also pins smaller rules of the table: an option typed as -n is
  // reported as --limit, a -1 after it is read as its value and not as an unknown option, and a
  // mistyped --limti=3 is named without the value.
  for (const auto& [command, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(command));
    ProcessResult r = qel(command);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qel: " + err + "\n");
  }
  EXPECT_FALSE(fs::exists(home()));
}

// An id longer than a file name is refused by every command that takes
// one, in the words of a usage error, and nothing is made for it. The hook
// tells it the same way but ends with status 0, so that the host's turn
// goes on.
TEST_F(QelCli, AnOwlIdLongerThanAFileNameIsRefusedByEveryCommand) {
  // One byte past the 255 that a file name holds, so this is the shortest id refused for its
  // length.
  const std::string id(256, 'o');
  const fs::path project = tmp.path() / "project";
  fs::create_directories(project);
  auto refusal = [&](const std::string& command) {
    return "qel: not a valid owl id: '" + id +
           "': it is 256 bytes long, and a file name holds at most 255 (see 'qel " + command +
           " --help')\n";
  };
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"send", {"send", id, "hi"}, 2},
      {"recv", {"recv", id}, 2},
      {"recv", {"recv", "--follow", id}, 2},
      {"listen", {"listen", id}, 2},
      {"mcp", {"mcp", "--owl", id}, 2},
      {"setup", {"setup", "claude-code", "--project", project.string(), "--owl", id}, 2},
      {"hook", {"hook", "--owl", id}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Standard input is /dev/null, so a command that did read it would meet its end and not wait.
    // qel is $0 and the words of the case arrive as "$@", so the shell neither splits nor
    // interprets them.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", QEL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(c.command));
  }
  // The hook's id from QEL_OWL is checked as --owl is.
  ProcessResult hook = test::run_process(
      {"/bin/sh", "-c",
       "printf '%s' '{\"hook_event_name\":\"UserPromptSubmit\",\"cwd\":\"/tmp\"}' | exec \"$0\" hook",
       QEL},
      {{"QEL_OWL", id}});
  // This hook gets a real event, a prompt with its directory, and the id comes from the
  // environment alone. The refusal is the same as for --owl and the status is again 0.
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "");
  EXPECT_EQ(hook.err, refusal("hook"));
  EXPECT_FALSE(fs::exists(home()));
  // setup was pointed at this directory and must have written nothing into it.
  EXPECT_TRUE(fs::is_empty(project));
}

// The hook's usage errors are one line in the words of every command, and
// it still answers.
TEST_F(QelCli, HookTellsUnexpectedArgumentsAsAUsageError) {
  // One word too many is told in the singular, and two in the plural with both words in one pair
  // of quotes. Only the start of standard error is compared, which leaves room for anything the
  // hook says after the notice about its empty input.
  ProcessResult one =
      test::run_process({"/bin/sh", "-c", "exec \"$0\" hook --owl demo extra </dev/null", QEL});
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_THAT(one.err,
              StartsWith("qel: ignoring unexpected argument 'extra' (see 'qel hook --help')\n"));
  ProcessResult two =
      test::run_process({"/bin/sh", "-c", "exec \"$0\" hook --owl demo a b </dev/null", QEL});
  EXPECT_EQ(two.exit_code, 0);
  EXPECT_THAT(two.err,
              StartsWith("qel: ignoring unexpected arguments 'a b' (see 'qel hook --help')\n"));
}

TEST_F(QelCli, VersionNamesQelItsCommitAndSqlite) {
  // The commit may be missing, and so may its -dirty mark. regex_match has to fit the whole
  // output, so exactly these two lines are allowed.
  const std::regex shape(
      R"(qel \d+\.\d+\.\d+( \(commit [0-9a-f]{12}(-dirty)?\))?\nSQLite 3\.\d+\.\d+\n)");
  ProcessResult flag = qel({"--version"});
  EXPECT_EQ(flag.exit_code, 0) << flag.err;
  EXPECT_TRUE(std::regex_match(flag.out, shape)) << flag.out;
  ProcessResult command = qel({"version"});
  EXPECT_EQ(command.exit_code, 0) << command.err;
  EXPECT_EQ(command.out, flag.out);
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(QelCli, CommandLineErrorsStartWithQel) {
  // Holds the general rule apart from the wording: a command line that is empty, unknown,
  // incomplete, overfull or given a bad value ends with 2, and its message starts with the
  // program's name. None of them may make the home.
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"fly"},
      {"send"},
      {"spool", "render-owl", "--limit", "-1"},
      {"spool", "render-owl", "--limit", "many"},
      {"perch", "a", "b"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(::testing::PrintToString(command));
    ProcessResult r = qel(command);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, StartsWith("qel: "));
  }
  EXPECT_FALSE(fs::exists(home()));
}

}  // namespace
}  // namespace qel
