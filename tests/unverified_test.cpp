// Frames whose sender closed before its account could be told, through the
// built qel: kept apart by recv --follow, counted by status, taken in or
// dropped by recv --unverified, shown marked by listen. The sender is one
// of the test's own that writes its frame and closes, as any program may
// that follows the frame protocol.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "json_schema.h"
#include "qel/frame.h"
#include "qel/spool.h"
#include "qel/unverified.h"
#include "qel/unverified_store.h"
#include "test_support.h"

extern char** environ;

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Rows = std::vector<std::vector<std::string>>;

const std::string QEL = QEL_CLI;

test::ProcessResult qel(std::vector<std::string> args) {
  args.insert(args.begin(), QEL);
  return test::run_process(args);
}

// Whether the kernel holds the IPv4 socket from local port `port` to port
// `peer` as a TIME_WAIT entry (timer 3 in /proc/net/tcp), which no one owns.
bool is_time_wait(std::uint16_t port, std::uint16_t peer) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  auto port_of = [](const std::string& endpoint) {
    return endpoint.size() > 5 ? std::stoul(endpoint.substr(endpoint.size() - 4), nullptr, 16) : 0;
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (port_of(local) == port && port_of(remote) == peer && timer.starts_with("03:")) return true;
  }
  return false;
}

// Writes one frame to 127.0.0.1:`port` and closes, then waits until its
// end of the connection is a TIME_WAIT entry. False when a step fails.
bool write_and_close(std::uint16_t port, std::string_view from_id, std::string_view body) {
  const std::string bytes = *build_frame(from_id, body);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  const bool written =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
  ::close(fd);
  return written &&
         test::wait_until([&] { return is_time_wait(ntohs(local.sin_port), port); }, 10s);
}

// A receiving qel in the background, its output in files; killed when
// dropped.
class Receiving {
 public:
  Receiving(const fs::path& dir, std::vector<std::string> args)
      : out_(dir / "out"), err_(dir / "err") {
    args.insert(args.begin(), QEL);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::regex announced(R"(listening on 127\.0\.0\.1:(\d+) as )");
    std::smatch m;
    std::string text;  // outlives the lambda: m points into it
    if (pid_ > 0 && test::wait_until(
                        [&] {
                          text = err();
                          return std::regex_search(text, m, announced);
                        },
                        10s))
      port_ = static_cast<std::uint16_t>(std::stoul(m[1]));
  }
  ~Receiving() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // SIGSTOP, returning once every thread has stopped: until then one may
  // still take a connection.
  bool stop_all() {
    ::kill(pid_, SIGSTOP);
    const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    return test::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& task : fs::directory_iterator(tasks, ec)) {
            const std::string stat = test::read_all(task.path() / "stat");
            const std::size_t end = stat.rfind(')');  // the state follows the name
            if (end == std::string::npos || stat.substr(end + 2, 1) != "T") return false;
          }
          return !ec;
        },
        10s);
  }
  std::string out() const { return test::read_all(out_); }
  std::string err() const { return test::read_all(err_); }
  // Stops it with SIGINT; its exit status, -1 when it did not end in 20 s.
  int stop() {
    ::kill(pid_, SIGINT);
    int status = 0;
    if (!test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s))
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class Unverified : public ::testing::Test {
 protected:
  void SetUp() override { test::set_env_var("QEL_HOME", home().string()); }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path perch() const { return home() / "owlery" / "me"; }
  // Frames kept apart as a receiver keeps them.
  void keep(const std::vector<SpoolEntry>& frames) {
    auto store = hold_unverified(perch());
    ASSERT_TRUE(test::ok(store));
    ASSERT_TRUE(test::ok(keep_unverified(*store, frames)));
  }
  Sandbox tmp;
};

// The stopped receiver of a sender that writes and closes: nothing is
// lost, nothing reaches the follower's output or the spool's pending rows,
// and the user sees the frames, takes them in, and they are gone.
TEST_F(Unverified, FollowKeepsWhatClosedSendersSentWhileItWasStoppedAndRecvTakesItIn) {
  Receiving follower(tmp.path(), {"recv", "--follow", "me"});
  ASSERT_NE(follower.port(), 0) << follower.err();
  ASSERT_TRUE(follower.stop_all());
  ASSERT_TRUE(write_and_close(follower.port(), "a", "first"));
  ASSERT_TRUE(write_and_close(follower.port(), "b", "second"));
  ASSERT_TRUE(write_and_close(follower.port(), "", "third"));
  follower.signal(SIGCONT);
  ASSERT_TRUE(test::wait_until([&] { return count_unverified(perch()).value_or(0) == 3; }, 10s));
  ASSERT_TRUE(test::wait_until(
      [&] { return follower.err().find("; see qel recv --unverified me\n") != std::string::npos; },
      10s))
      << follower.err();
  EXPECT_THAT(follower.err(), HasSubstr("qel: kept "));

  test::ProcessResult status = qel({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\n\nme: 3 frames kept apart (their senders closed before they "
                                    "could be told); see qel recv --unverified me\n"));
  test::ProcessResult json = qel({"status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["owls"][0]["unverified"], 3);
  EXPECT_TRUE(test::matches_line(json.out, JsonObject::Status));

  test::ProcessResult first = qel({"recv", "--unverified", "--limit", "1", "me"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            "from: a (unverified: its sender closed before it could be told)\nfirst\n\n");
  test::ProcessResult rest = qel({"recv", "--unverified", "--json", "me"});
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  const std::string kept = R"("created_at":"[-0-9T:]+Z","created_at_epoch":[0-9]+,)"
                           R"("ttl_seconds":0,"expires_at":null,"unverified":true\})";
  EXPECT_THAT(rest.out,
              ::testing::MatchesRegex(R"(\{"id":2,"from":"b","body":"second",)" + kept + "\n" +
                                      R"(\{"id":3,"from":"","body":"third",)" + kept + "\n"));
  std::istringstream lines(rest.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(test::matches_line(line, JsonObject::Message));
  EXPECT_EQ(qel({"recv", "--unverified", "me"}).out, "") << "each is taken once";
  EXPECT_EQ(count_unverified(perch()), 0);
  EXPECT_EQ(test::query_sql(perch() / "spool.db",
                            "SELECT from_id, body, delivered FROM messages ORDER BY id"),
            (Rows{{"a", "first", "1"}, {"b", "second", "1"}, {"", "third", "1"}}))
      << "taken in as delivered";
  EXPECT_EQ(follower.stop(), 0) << follower.err();
  EXPECT_EQ(follower.out(), "") << "the follower showed none of them";
  EXPECT_THAT(qel({"status"}).out, Not(HasSubstr("kept apart")));
}

TEST_F(Unverified, RecvUnverifiedCommandsAndTheirErrors) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_start;
  } cases[] = {
      {{"recv", "--unverified", "other"}, 0, "", ""},
      {{"recv", "--drop", "me"}, 2, "", "qel: --drop requires --unverified"},
      {{"recv", "--unverified", "--follow", "me"}, 2, "", "qel: --follow excludes --unverified"},
      {{"recv", "--unverified", "a/b"}, 2, "", "qel: not a valid owl id"},
      {{"recv", "--unverified", "--drop", "me"}, 0, "dropped 2 frames\n", ""},
      {{"recv", "--unverified", "--drop", "me"}, 0, "dropped 0 frames\n", ""},
  };
  keep({{"x", "one"}, {"y", "two"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ProcessResult r = qel(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err_start));
  }
  EXPECT_FALSE(fs::exists(home() / "owlery" / "other")) << "looking creates no perch";
  EXPECT_FALSE(fs::exists(perch() / "spool.db")) << "dropped, not taken in";
}

// listen stores nothing, so it shows such a frame at once, marked.
TEST_F(Unverified, ListenPrintsAFrameWhoseSenderClosedFirstMarkedUnverified) {
  Receiving listener(tmp.path(), {"listen", "me"});
  ASSERT_NE(listener.port(), 0) << listener.err();
  ASSERT_TRUE(listener.stop_all());
  ASSERT_TRUE(write_and_close(listener.port(), "x", "closed at once"));
  listener.signal(SIGCONT);
  const std::string expected =
      "from: x (unverified: its sender closed before it could be told)\nclosed at once\n\n";
  EXPECT_TRUE(test::wait_until([&] { return listener.out() == expected; }, 10s)) << listener.out();
  EXPECT_EQ(listener.stop(), 0) << listener.err();
  EXPECT_FALSE(fs::exists(perch() / UNVERIFIED_FILE));
}

}  // namespace
}  // namespace qel
