// `qel hook` as a host runs it: the built command in a child process, its
// input from a file, its output a file or a pipe that fails or fills.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "mcp_server.h"
#include "platform/file_lock.h"
#include "qel/hook.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/receiver.h"
#include "qel/registry.h"
#include "qel/settings.h"
#include "qel/spool.h"
#include "qel/sync_offer.h"
#include "test_support.h"

extern char** environ;

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string QEL = QEL_CLI;

struct Ran {
  int status = -1;  // the exit code; -1 when a signal ended it
  std::string out, err;
  std::chrono::milliseconds took{0};
};

class HookProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { test::set_env_var("QEL_HOME", home_.path().string()); }

  fs::path perch(const std::string& owl = "demo") { return *perch_dir(owl); }
  std::int64_t pending(const std::string& owl = "demo") {
    return count_pending(perch(owl)).value_or(-1);
  }
  void spool(const std::string& from, const std::string& body, const std::string& owl = "demo") {
    ASSERT_TRUE(enqueue_message_with_ttl(perch(owl), from, body, 0).has_value());
  }

  // Runs `qel hook ARGS` with `input` on standard input and standard output
  // on `out_fd` (a file of its own when -1), waiting up to 60 s.
  // `out_fd` kClosed: standard output closed.
  static constexpr int kClosed = -2;
  Ran run(const std::string& input, std::vector<std::string> args = {"--owl", "demo"},
          int out_fd = -1) {
    const fs::path in = files_.path() / "in", out = files_.path() / "out",
                   err = files_.path() / "err";
    test::write_all(in, input);
    args.insert(args.begin(), {QEL, "hook"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (out_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else if (out_fd == kClosed)
      posix_spawn_file_actions_addclose(&actions, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Ran ran;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << QEL;
      return ran;
    }
    int status = 0;
    const bool ended =
        test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "qel hook still ran after 60 s";
    }
    ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (out_fd == -1) ran.out = test::read_all(out);
    ran.err = test::read_all(err);
    return ran;
  }

  Sandbox home_, files_;
};

std::string input_of(const std::string& event, json extra = json::object()) {
  json input = {{"session_id", "s1"},
                {"transcript_path", "/tmp/t.jsonl"},
                {"cwd", "/srv/demo"},
                {"hook_event_name", event}};
  input.update(extra);
  return input.dump();
}

std::string text_of(const std::string& out) {
  json j = json::parse(out);
  if (j.contains("hookSpecificOutput")) return j["hookSpecificOutput"]["additionalContext"];
  return j["reason"];
}

// One line on standard error, saying `what`.
void expect_one_line(const std::string& err, const std::string& what) {
  EXPECT_THAT(err, StartsWith("qel hook: "));
  EXPECT_THAT(err, HasSubstr(what));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(HookProcessTest, AnswersOnOneLineAndTakesTheMessages) {
  spool("alice", "hello");
  Ran ran = run(input_of("UserPromptSubmit"));
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  ASSERT_THAT(ran.out, ::testing::EndsWith("}\n"));
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1);
  EXPECT_THAT(text_of(ran.out), HasSubstr("from=\"alice\""));
  EXPECT_EQ(pending(), 0);
  Ran again = run(input_of("UserPromptSubmit"));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
}

TEST_F(HookProcessTest, TheOwlComesFromTheOptionTheEnvironmentOrTheDirectory) {
  spool("a", "for the directory's owl", "My-Project");
  spool("b", "for the environment's owl", "from-env");
  spool("c", "for the option's owl", "given");
  const std::string input = input_of("SessionStart", {{"cwd", "/srv/work/My Project/"}});
  test::unset_env_var("QEL_OWL");
  EXPECT_THAT(run(input, {}).out, HasSubstr("for the directory's owl"));
  test::set_env_var("QEL_OWL", "from-env");
  EXPECT_THAT(run(input, {}).out, HasSubstr("for the environment's owl"));
  EXPECT_THAT(run(input, {"--owl", "given"}).out, HasSubstr("for the option's owl"));
  for (const char* owl : {"My-Project", "from-env", "given"}) EXPECT_EQ(pending(owl), 0) << owl;
}

TEST_F(HookProcessTest, WhatItCannotActOnEndsWithStatusZeroOneLineAndNothingTaken) {
  spool("alice", "stays");
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {"input that is not JSON", "{\"hook_event_name\":", {"--owl", "demo"}, "not JSON"},
      {"input over the bound",
       "{\"hook_event_name\":\"UserPromptSubmit\",\"x\":\"" + std::string(MAX_HOOK_INPUT, 'x') +
           "\"}",
       {"--owl", "demo"},
       "larger than 4 MiB"},
      {"no owl to be had", R"({"hook_event_name":"UserPromptSubmit"})", {}, "no cwd"},
  };
  test::unset_env_var("QEL_OWL");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = run(c.input, c.args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "");
    expect_one_line(ran.err, c.said);
    EXPECT_EQ(pending(), 1);
  }
  // A command line it cannot read, in the words of every command, and
  // status 0 all the same: status 2 would stop the host's turn.
  Ran bad = run(input_of("UserPromptSubmit"), {"--owl"});
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, StartsWith("qel: --owl"));
  EXPECT_EQ(pending(), 1);
  Ran invalid = run(input_of("UserPromptSubmit"), {"--owl", "a/b"});
  EXPECT_EQ(invalid.status, 0);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err,
            "qel: not a valid owl id: 'a/b': it holds a slash (see 'qel hook --help')\n");
  EXPECT_EQ(pending(), 1);
}

TEST_F(HookProcessTest, AnOutputThatFailsTakesNothing) {
  spool("alice", "one");
  spool("bob", "two");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);  // the host went away
  Ran ran = run(input_of("UserPromptSubmit"), {"--owl", "demo"}, p[1]);
  ::close(p[1]);
  EXPECT_EQ(ran.status, 0);
  expect_one_line(ran.err, "cannot write to standard output; nothing taken");
  EXPECT_EQ(pending(), 2);
}

TEST_F(HookProcessTest, AClosedOutputTakesNothingAndWritesIntoNoFile) {
  spool("alice", "one");
  Ran ran = run(input_of("UserPromptSubmit"), {"--owl", "demo"}, kClosed);
  EXPECT_EQ(ran.status, 0);
  expect_one_line(ran.err, "cannot write to standard output; nothing taken");
  EXPECT_EQ(pending(), 1);
  EXPECT_THAT(test::read_all(perch() / ".reader-lock"), ::testing::Not(HasSubstr("alice")));
}

TEST_F(HookProcessTest, AHostThatDoesNotReadIsGivenUpOnWithinTheBoundAndNothingTaken) {
  spool("alice", std::string(4000, 'a'));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Full before the hook writes: its write blocks until it gives up.
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'z');
  while (::write(p[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(p[1], F_SETFL, 0), 0);
  Ran ran = run(input_of("UserPromptSubmit"), {"--owl", "demo"}, p[1]);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(ran.status, 0);
  expect_one_line(ran.err, "gave up after 10 s");
  EXPECT_GE(ran.took, HOOK_TIME_LIMIT);
  EXPECT_EQ(pending(), 1);
}

TEST_F(HookProcessTest, AnotherProcessHoldingTheReaderLockMeansNothingTaken) {
  spool("alice", "one");
  // This process is the other reader.
  auto held = lock_file(perch() / ".reader-lock", std::to_string(::getpid()), 0ms);
  ASSERT_TRUE(held.has_value());
  Ran ran = run(input_of("UserPromptSubmit"));
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");
  expect_one_line(ran.err, "demo is being read by process " + std::to_string(::getpid()));
  EXPECT_GE(ran.took, HOOK_LOCK_WAIT);
  EXPECT_EQ(pending(), 1);
  held->reset();
  EXPECT_THAT(run(input_of("UserPromptSubmit")).out, HasSubstr("one"));
  EXPECT_EQ(pending(), 0);
}

// The bodies of an answer's messages, one line each.
std::vector<std::string> bodies_of(const std::string& out) {
  std::vector<std::string> bodies;
  if (out.empty()) return bodies;
  const std::string text = text_of(out);
  std::smatch tag;
  if (!std::regex_search(text, tag, std::regex("<(qel-message-[0-9a-f]{8})>"))) return bodies;
  const std::regex block("<" + tag[1].str() + " [^\n]*>\n([^\n]*)\n</" + tag[1].str() + ">");
  for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it)
    bodies.push_back((*it)[1]);
  return bodies;
}

// `senders` threads appending `each` messages "mS-I", paced so that two
// takers both find messages waiting.
std::vector<std::thread> paced_senders(const fs::path& perch, int senders, int each) {
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([=] {
      for (int i = 0; i < each; ++i) {
        EXPECT_TRUE(enqueue_message(perch, "s", "m" + std::to_string(s) + "-" + std::to_string(i)));
        sleep_for(5ms);
      }
    });
  return threads;
}

TEST_F(HookProcessTest, BesideQelRecvEveryMessageIsShownOnceWhileSendersAppend) {
  constexpr int SENDERS = 8, EACH = 50, ALL = SENDERS * EACH;
  std::vector<std::thread> senders = paced_senders(perch(), SENDERS, EACH);
  std::mutex mutex;
  std::multiset<std::string> by_hook, by_recv;
  auto all_seen = [&] {
    std::lock_guard lock(mutex);
    return by_hook.size() + by_recv.size() >= static_cast<std::size_t>(ALL);
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::thread recv([&] {
    while (!all_seen() && std::chrono::steady_clock::now() < deadline) {
      test::ProcessResult r = test::run_process({QEL, "recv", "--json", "--limit", "7", "demo"});
      std::istringstream lines(r.out);
      std::lock_guard lock(mutex);
      for (std::string line; std::getline(lines, line);) by_recv.insert(json::parse(line)["body"]);
    }
  });
  while (!all_seen() && std::chrono::steady_clock::now() < deadline) {
    Ran ran = run(input_of("PostToolUse", {{"tool_name", "Bash"}}));
    EXPECT_EQ(ran.status, 0);
    std::lock_guard lock(mutex);
    for (const std::string& body : bodies_of(ran.out)) by_hook.insert(body);
  }
  recv.join();
  for (auto& t : senders) t.join();
  std::set<std::string> seen;
  for (const auto* taken : {&by_hook, &by_recv})
    for (const std::string& body : *taken)
      EXPECT_TRUE(seen.insert(body).second) << body << " twice";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ALL));
  EXPECT_FALSE(by_hook.empty());
  EXPECT_FALSE(by_recv.empty());
  EXPECT_EQ(pending(), 0);
}

TEST_F(HookProcessTest, BesideQelMcpEveryMessageIsShownOnceWhileSendersAppend) {
  constexpr int SENDERS = 8, EACH = 50, ALL = SENDERS * EACH;
  test::McpServer mcp(QEL, "demo", "hook-test");
  std::vector<std::thread> senders = paced_senders(perch(), SENDERS, EACH);
  std::mutex mutex;
  std::multiset<std::string> by_hook, by_mcp;
  auto all_seen = [&] {
    std::lock_guard lock(mutex);
    return by_hook.size() + by_mcp.size() >= static_cast<std::size_t>(ALL);
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::thread fetching([&] {
    while (!all_seen() && std::chrono::steady_clock::now() < deadline) {
      // An agent calls now and then, not in a loop: the hook gets its turns.
      sleep_for(20ms);
      json result =
          mcp.call("tools/call", {{"name", "fetch_messages"}, {"arguments", {{"limit", 3}}}});
      if (!result.is_object() || !result.contains("structuredContent")) continue;
      std::lock_guard lock(mutex);
      for (const json& m : result["structuredContent"]["messages"])
        by_mcp.insert(m["body"].get<std::string>());
    }
  });
  while (!all_seen() && std::chrono::steady_clock::now() < deadline) {
    Ran ran = run(input_of("UserPromptSubmit"));
    EXPECT_EQ(ran.status, 0);
    std::lock_guard lock(mutex);
    for (const std::string& body : bodies_of(ran.out)) by_hook.insert(body);
  }
  fetching.join();
  for (auto& t : senders) t.join();
  std::set<std::string> seen;
  for (const auto* taken : {&by_hook, &by_mcp})
    for (const std::string& body : *taken)
      EXPECT_TRUE(seen.insert(body).second) << body << " twice";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ALL));
  EXPECT_FALSE(by_hook.empty());
  EXPECT_FALSE(by_mcp.empty());
}

// A home where gh answers at once.
class HookSyncOfferTest : public HookProcessTest {
 protected:
  void SetUp() override {
    HookProcessTest::SetUp();
    test::write_gh_stub(bin_.path(), "exit 0");
    test::use_path_only(bin_.path());
  }
  void store(SyncState state) {
    SyncSettings s;
    s.state = state;
    ASSERT_TRUE(save_sync_settings(s).has_value());
  }
  std::size_t envelopes_in(const std::string& out) {
    const std::string text = out.empty() ? "" : text_of(out), envelope = sync_prompt_envelope();
    std::size_t n = 0;
    for (std::size_t at = text.find(envelope); at != std::string::npos;
         at = text.find(envelope, at + 1))
      ++n;
    return n;
  }
  Sandbox bin_;
};

TEST_F(HookSyncOfferTest, AtSessionStartTheOfferIsInTheSameAnswerWhenTheStateAllows) {
  const struct {
    const char* name;
    SyncState state;
    std::size_t envelopes;
  } cases[] = {
      {"unset", SyncState::Unset, 1},
      {"declined", SyncState::Declined, 0},
      {"enabled", SyncState::Enabled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox home;
    test::set_env_var("QEL_HOME", home.path().string());
    store(c.state);
    spool("alice", "a message beside it");
    Ran ran = run(input_of("SessionStart"), {"--owl", "demo", "--sync-offer"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(envelopes_in(ran.out), c.envelopes);
    EXPECT_THAT(ran.out, HasSubstr("a message beside it"));
    EXPECT_EQ(load_sync_settings().last_prompted_ts.has_value(), c.envelopes == 1);
    EXPECT_EQ(load_sync_settings().state, c.state);
    EXPECT_EQ(pending(), 0);
  }
}

TEST_F(HookSyncOfferTest, OnlySessionStartWithTheFlagOffers) {
  store(SyncState::Unset);
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> args;
  } cases[] = {
      {"no flag", input_of("SessionStart"), {"--owl", "demo"}},
      {"a prompt", input_of("UserPromptSubmit"), {"--owl", "demo", "--sync-offer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = run(c.input, c.args);
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(load_sync_settings().last_prompted_ts.has_value());
  }
}

TEST_F(HookSyncOfferTest, AnOfferThatGoesLiveIsAwaitedInTheSpool) {
  store(SyncState::Unset);
  // The owl's own receiver, storing each frame in the spool as qel mcp's
  // does, registered for the owl.
  auto receiver = open_receiver(*parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(receiver.has_value());
  const std::string address = receiver_address(**receiver).value();
  ASSERT_TRUE(
      register_owl("demo", address, static_cast<std::uint32_t>(::getpid()), "now", owlery_dir()));
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  std::thread serving([&] {
    ReceiveHandlers handlers;
    handlers.on_message = [&](const FramedMessage&, std::optional<std::int64_t> id) {
      if (id) ++stored;
      return true;
    };
    handlers.should_stop = [&] { return stop.load(); };
    (void)serve_frames(**receiver, {.durable_perch = perch()}, handlers);
  });
  Ran ran = run(input_of("SessionStart"), {"--owl", "demo", "--sync-offer"});
  stop = true;
  serving.join();
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(envelopes_in(ran.out), 1u);
  EXPECT_EQ(pending(), 0);
}

TEST_F(HookSyncOfferTest, TheAnswerToTheOfferIsRecordedAndMessagesStillShown) {
  store(SyncState::Unset);
  const std::string q = "Enable cross-machine context sync?";
  const json question = {{"question", q},
                         {"header", "Sync"},
                         {"options",
                          {{{"label", "Enable now"}, {"description", "d"}},
                           {{"label", "No, never"}, {"description", "d"}},
                           {{"label", "Remind me in 12h"}, {"description", "d"}}}},
                         {"multiSelect", false}};
  const json tool_input = {{"questions", {question}}};
  const struct {
    const char* name;
    std::string tool_name;
    std::string answer;
    SyncState state;
  } cases[] = {
      {"declined", "AskUserQuestion", "No, never", SyncState::Declined},
      {"deferred", "AskUserQuestion", "Remind me in 12h", SyncState::RemindLater},
      {"another tool", "Bash", "No, never", SyncState::Unset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(SyncState::Unset);
    spool("alice", "shown after the answer");
    const json response = {{"questions", {question}}, {"answers", {{q, c.answer}}}};
    Ran ran = run(input_of(
        "PostToolUse",
        {{"tool_name", c.tool_name}, {"tool_input", tool_input}, {"tool_response", response}}));
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(load_sync_settings().state, c.state);
    EXPECT_EQ(load_sync_settings().remind_after_ts.has_value(), c.state == SyncState::RemindLater);
    EXPECT_THAT(ran.out, HasSubstr("shown after the answer"));
  }
}

}  // namespace
}  // namespace qel
