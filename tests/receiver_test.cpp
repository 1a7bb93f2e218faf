// The frame receiver of the agent side over real loopback connections:
// many peers at once, frames in any pieces, bounds on size, idleness and
// connection count, and the durable mode's spool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/file_lock.h"
#include "platform/net.h"
#include "qel/receiver.h"
#include "qel/registry.h"
#include "qel/spool.h"
#include "child.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;

struct Received {
  std::string from_id;
  std::string body;
  std::optional<std::int64_t> spool_id;
  bool operator==(const Received&) const = default;
};

std::string frame(std::string_view from_id, std::string_view body) {
  return *build_frame(from_id, body);
}

// A receiver serving on a thread of its own, and what it hands over.
class Serving {
 public:
  explicit Serving(ReceiveOptions options = {}) : options_(std::move(options)) {
    auto receiver = open_receiver(*parse_socket_address("127.0.0.1:0"));
    EXPECT_TRUE(receiver);
    receiver_ = std::move(*receiver);
    address_ = *parse_socket_address(*receiver_address(*receiver_));
    handlers_.on_message = [this](const FramedMessage& m, std::optional<std::int64_t> id) {
      if (on_message_) on_message_(m, id);
      std::lock_guard lock(mutex_);
      messages_.push_back({std::string(m.from_id), std::string(m.body), id});
      changed_.notify_all();
      return true;
    };
    handlers_.on_notice = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      notices_.emplace_back(text);
      changed_.notify_all();
    };
    handlers_.should_stop = [this] { return stop_.load(); };
  }
  void start() {
    thread_ = std::thread([this] { result_ = serve_frames(*receiver_, options_, handlers_); });
  }
  ~Serving() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  TcpStream connect() {
    auto stream = tcp_connect(address_, 2s);
    EXPECT_TRUE(stream);
    return stream ? std::move(*stream) : nullptr;
  }
  static void send(TcpSocket& s, std::string_view bytes) {
    while (!bytes.empty()) {
      const SendBuffer buffer{bytes.data(), bytes.size()};
      auto n = tcp_send(s, std::span(&buffer, 1), 5s);
      ASSERT_TRUE(n) << n.error().message();
      bytes.remove_prefix(*n);
    }
  }

  // Waits (at most `limit`) until `count` messages have arrived.
  std::vector<Received> messages(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::vector<std::string> notices(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return notices_.size() >= count; });
    return notices_;
  }

  std::function<void(const FramedMessage&, std::optional<std::int64_t>)> on_message_;
  std::expected<void, std::error_code> result_;

 private:
  ReceiveOptions options_;
  ReceiveHandlers handlers_;
  Receiver receiver_;
  SocketAddress address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> messages_;
  std::vector<std::string> notices_;
};

TEST(Receiver, TakesFramesInAnyPiecesAndSeveralOnOneConnection) {
  Serving serving;
  serving.start();
  TcpStream slow = serving.connect();
  const std::string bytes = frame("owl-a", "one byte at a time\n");
  for (char c : bytes) Serving::send(*slow, std::string_view(&c, 1));
  TcpStream many = serving.connect();
  Serving::send(*many, frame("", "two") + frame("owl-b", "") + frame("owl-c", "four"));
  const std::vector<Received> want = {{"owl-a", "one byte at a time\n", std::nullopt},
                                      {"", "two", std::nullopt},
                                      {"owl-b", "", std::nullopt},
                                      {"owl-c", "four", std::nullopt}};
  EXPECT_EQ(serving.messages(4), want);
  serving.stop();
  EXPECT_TRUE(serving.result_);
}

TEST(Receiver, RefusesAnOversizedFrameAndDropsAPartialOne) {
  Serving serving;
  serving.start();
  TcpStream big = serving.connect();
  // Announced only: the receiver holds none of its bytes.
  Serving::send(*big, "\x04\x00\x00\x01"s + std::string(1000, 'x'));
  EXPECT_THAT(serving.notices(1), ::testing::ElementsAre(
                                      "refused a frame of 67108865 bytes (the limit is 67108864); "
                                      "connection closed"));
  {
    TcpStream partial = serving.connect();
    Serving::send(*partial, frame("s", "whole") + frame("s", "cut short").substr(0, 9));
  }
  auto notices = serving.notices(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], "connection closed inside a frame; 9 bytes dropped");
  EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"s", "whole", std::nullopt}}));
}

TEST(Receiver, AMessageArrivesPromptlyWhileAHundredIdleConnectionsAreOpen) {
  Serving serving;
  serving.start();
  std::vector<TcpStream> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(serving.connect());
  Serving::send(*idle[50], "\x00\x00"s);  // half a length, and then silence
  std::this_thread::sleep_for(100ms);   // let the receiver take them all in
  const auto sent = std::chrono::steady_clock::now();
  TcpStream second = serving.connect();
  Serving::send(*second, frame("second", "hello"));
  auto got = serving.messages(1, 5s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_LT(took, 200ms);
}

TEST(Receiver, ClosesIdleConnectionsAndTheIdlestBeyondTheBound) {
  ReceiveOptions options;
  options.idle_timeout = 1500ms;
  options.max_connections = 3;
  Serving serving(options);
  serving.start();
  // Each holds a partial frame of its own size, which the notice tells.
  std::vector<TcpStream> peers;
  for (int i = 1; i <= 3; ++i) {
    peers.push_back(serving.connect());
    Serving::send(*peers.back(), std::string(static_cast<std::size_t>(i), '\0'));
    std::this_thread::sleep_for(50ms);
  }
  Serving::send(*peers[0], "\x00\x00"s);  // peer 1 speaks again: peer 2 is now the idlest
  std::this_thread::sleep_for(50ms);
  TcpStream fourth = serving.connect();
  auto notices = serving.notices(1);
  ASSERT_GE(notices.size(), 1u);
  EXPECT_EQ(notices[0], "too many connections; 2 bytes dropped");
  // Then every one of them falls idle.
  notices = serving.notices(3, 5s);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_THAT(notices[1], HasSubstr("connection idle for 1 s; "));
  EXPECT_THAT(notices[2], HasSubstr("connection idle for 1 s; "));
}

TEST(Receiver, InDurableModeTheFrameIsInTheSpoolBeforeTheHostSeesIt) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "owlery" / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  std::vector<std::string> seen_in_spool;
  serving.on_message_ = [&](const FramedMessage&, std::optional<std::int64_t> id) {
    auto rows = read_spool(perch);
    ASSERT_TRUE(rows && id);
    for (const auto& r : *rows)
      if (r.id == *id) seen_in_spool.push_back(r.from_id + ":" + r.body);
  };
  serving.start();
  TcpStream peer = serving.connect();
  Serving::send(*peer, frame("a", "one") + frame("", "two"));
  auto got = serving.messages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Received{"a", "one", 1}));
  EXPECT_EQ(got[1], (Received{"", "two", 2}));
  serving.stop();
  EXPECT_EQ(seen_in_spool, (std::vector<std::string>{"a:one", ":two"}));
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
}

// ---------------------------------------------------------------------------
// Reading as the owl's one reader, and following

struct ShownRow {
  std::int64_t id = 0;
  std::string body;
  bool live = false;
  bool operator==(const ShownRow&) const = default;
};

class Reading : public ::testing::Test {
 protected:
  fs::path owlery() const { return tmp.path() / "owlery"; }
  fs::path perch() const { return owlery() / "me"; }
  void append(const std::string& body) {
    ASSERT_TRUE(test::ok(enqueue_message(perch(), "s", body)));
  }
  std::vector<std::int64_t> pending_ids() const {
    std::vector<std::int64_t> ids;
    auto rows = read_spool(perch());
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) ids.push_back(r.id);
    return ids;
  }
  std::optional<std::string> registered() const { return lookup_agent_address("me", owlery()); }
  Sandbox tmp;
};

TEST_F(Reading, ShowPendingMarksOnlyWhatWasShownAndStopsAtAFailedOutput) {
  for (const char* body : {"one", "two", "three"}) append(body);
  std::vector<ShownRow> shown;
  auto failed = show_pending(perch(), -1, [&](const SpooledMessage& m, bool live) {
    if (m.body == "two") return false;
    shown.push_back({m.id, m.body, live});
    return true;
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<OutputFailed>(failed.error()));
  EXPECT_EQ(shown, (std::vector<ShownRow>{{1, "one", false}}));
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{2, 3}));

  auto rest = show_pending(perch(), 1, [&](const SpooledMessage& m, bool live) {
    shown.push_back({m.id, m.body, live});
    return true;
  });
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 1);
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{3}));
}

TEST_F(Reading, ShowPendingOfAnOwlWithoutAPerchCreatesNothing) {
  auto shown = show_pending(perch(), -1, [](const SpooledMessage&, bool) { return true; });
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, 0);
  EXPECT_FALSE(fs::exists(owlery()));
}

// The lock is the perch's lock file, held by whoever reads; a second reader
// waits its bound and is told who holds it. Two locks conflict within one
// process too, so the holder here is this process.
TEST_F(Reading, ASecondReaderWaitsItsBoundAndIsToldTheHolder) {
  append("one");
  std::optional<std::expected<std::int64_t, ReadError>> inner;
  auto outer = show_pending(perch(), -1, [&](const SpooledMessage&, bool) {
    EXPECT_EQ(test::read_all(perch() / ".reader-lock"), std::to_string(test::own_pid()));
    const auto start = std::chrono::steady_clock::now();
    inner = show_pending(perch(), -1, [](const SpooledMessage&, bool) { return true; }, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    return true;
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, 1);
  ASSERT_TRUE(inner && !*inner);
  const auto* busy = std::get_if<ReaderBusy>(&inner->error());
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->holder_pid, test::own_pid());
  auto after = show_pending(perch(), -1, [](const SpooledMessage&, bool) { return true; }, 0ms);
  EXPECT_TRUE(after) << "the lock is let go with the reading";
}

// follow_owl on a thread of its own, and what it showed.
class Follower {
 public:
  Follower(const fs::path& owlery, const fs::path& perch, std::string owl = "me")
      : owl_(std::move(owl)), perch_(perch) {
    options.owlery = owlery;
    options.pid = test::own_pid();
    options.started = "now";
    handlers.show = [this](const SpooledMessage& m, bool live) {
      std::lock_guard lock(mutex_);
      shown_.push_back({m.id, m.body, live});
      return true;
    };
    handlers.on_listening = [this](std::string_view address) {
      std::lock_guard lock(mutex_);
      address_ = std::string(address);
    };
    handlers.on_notice = [this](std::string_view notice) {
      std::lock_guard lock(mutex_);
      notices_.emplace_back(notice);
    };
    handlers.should_stop = [this] { return stop_.load(); };
  }
  ~Follower() { stop(); }
  void start() {
    thread_ = std::thread([this] { result_ = follow_owl(owl_, perch_, options, handlers); });
  }
  // Runs to its end on this thread.
  std::expected<Followed, ReadError> run() { return follow_owl(owl_, perch_, options, handlers); }
  std::expected<Followed, ReadError> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Waits until `count` rows were shown; returns them.
  std::vector<ShownRow> shown(std::size_t count) {
    test::wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          return shown_.size() >= count;
        },
        10s);
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::optional<std::string> address() {
    test::wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          return address_.has_value();
        },
        10s);
    std::lock_guard lock(mutex_);
    return address_;
  }
  void send(std::string_view body) {
    auto stream = tcp_connect(*parse_socket_address(*address()), 2s);
    ASSERT_TRUE(stream);
    Serving::send(**stream, frame("s", body));
  }

  FollowOptions options;
  FollowHandlers handlers;

 private:
  std::string owl_;
  fs::path perch_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<ShownRow> shown_;
  std::optional<std::string> address_;
  std::vector<std::string> notices_;
  std::expected<Followed, ReadError> result_;
};

TEST_F(Reading, FollowShowsTheBacklogThenLiveFramesAndUnregistersAtTheEnd) {
  append("waiting");
  Follower follower(owlery(), perch());
  follower.start();
  ASSERT_TRUE(follower.address());
  EXPECT_EQ(registered(), follower.address());
  follower.send("live one");
  const auto shown = follower.shown(2);
  EXPECT_EQ(shown, (std::vector<ShownRow>{{1, "waiting", false}, {2, "live one", true}}));
  auto ended = follower.stop();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->shown, 2);
  EXPECT_EQ(ended->failed_passes, 0);
  EXPECT_EQ(registered(), std::nullopt);
  EXPECT_TRUE(pending_ids().empty()) << "shown rows are marked";
}

// Nothing is shown, nothing taken and nothing registered when the follower
// cannot be the owl's one reader and receiver: every refusal comes before
// the first row is shown.
TEST_F(Reading, ARefusedFollowerShowsTakesAndRegistersNothing) {
  append("waiting");
  auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 16);
  ASSERT_TRUE(server);
  const std::string held_at = *tcp_server_address(**server);
  std::optional<FileLock> reader;
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const ReadError&)> check;
  } cases[] = {
      {"another reader holds the lock",
       [&] {
         auto lock = lock_file(perch() / ".reader-lock", "4242", 0ms);
         ASSERT_TRUE(lock);
         reader = std::move(*lock);
       },
       [&](const ReadError& e) {
         const auto* busy = std::get_if<ReaderBusy>(&e);
         ASSERT_NE(busy, nullptr);
         EXPECT_EQ(busy->holder_pid, 4242u);
         EXPECT_EQ(registered(), std::nullopt);
         reader.reset();
       }},
      {"a live receiver holds the owl",
       // This process, listening, holds the row; the follower registers as
       // another pid.
       [&] { ASSERT_TRUE(register_agent("me", held_at, test::own_pid(), "then", owlery())); },
       [&](const ReadError& e) {
         EXPECT_EQ(std::get_if<OwlHeld>(&e) ? std::get<OwlHeld>(e) : OwlHeld{},
                   (OwlHeld{test::own_pid(), held_at}));
         EXPECT_EQ(registered(), held_at);
         ASSERT_TRUE(delete_agent("me", owlery()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Follower follower(owlery(), perch());
    follower.options.pid = test::own_pid() + 1;
    follower.options.lock_wait = 100ms;
    auto r = follower.run();
    ASSERT_FALSE(r);
    c.check(r.error());
    EXPECT_TRUE(follower.shown(0).empty());
    EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{1}));
  }
}

// An owl whose spool cannot be made is refused before it is registered:
// here its perch would lie under a regular file.
TEST_F(Reading, AnOwlWhoseSpoolCannotBeMadeIsRefusedBeforeRegistering) {
  fs::create_directories(owlery());
  test::write_all(owlery() / "file", "");
  Follower follower(owlery(), owlery() / "file" / "me");
  auto r = follower.run();
  ASSERT_FALSE(r);
  const auto* failure = std::get_if<ReadFailure>(&r.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_THAT(failure->message, ::testing::StartsWith("cannot prepare the spool of me: cannot "
                                                      "create perch directory "));
  EXPECT_FALSE(fs::exists(owlery() / ".registry")) << "the registry was not even opened";
}

std::vector<ShownRow> from(std::vector<ShownRow> rows, std::size_t first) {
  return {rows.begin() + static_cast<std::ptrdiff_t>(std::min(first, rows.size())), rows.end()};
}

// A spool put in the place of the one followed, with rows beyond the last id
// shown, while the follower is busy showing: it starts over on the new file
// and marks nothing in it that it did not show.
TEST_F(Reading, FollowStartsOverOnASpoolFileThatReplacedTheOneItRead) {
  for (const char* body : {"old-1", "old-2", "old-3"}) append(body);
  std::atomic<bool> held{false}, released{false};
  Follower follower(owlery(), perch());
  const ShowMessage record = follower.handlers.show;
  follower.handlers.show = [&](const SpooledMessage& m, bool live) {
    if (m.body == "old-3") {
      held = true;
      test::wait_until([&] { return released.load(); }, 10s);
    }
    return record(m, live);
  };
  follower.start();
  ASSERT_TRUE(test::wait_until([&] { return held.load(); }, 10s));
  {
    // Open, the old file keeps its number, which the new file cannot reuse.
    std::ifstream old(perch() / "spool.db");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(perch() / ("spool.db"s + suffix));
    for (const char* body : {"new-1", "new-2", "new-3", "new-4"}) append(body);
    released = true;
    follower.shown(7);
  }
  EXPECT_EQ(from(follower.shown(7), 3),
            (std::vector<ShownRow>{{1, "new-1", false}, {2, "new-2", false}, {3, "new-3", false},
                                   {4, "new-4", false}}));
  follower.stop();
  EXPECT_TRUE(pending_ids().empty());
}

// The same file emptied and its ids begun again: the highest id, below the
// last one shown, tells.
TEST_F(Reading, FollowStartsOverWhenTheSpoolsIdsBeginAgain) {
  for (const char* body : {"old-1", "old-2", "old-3"}) append(body);
  Follower follower(owlery(), perch());
  follower.start();
  ASSERT_EQ(follower.shown(3).size(), 3u);
  test::exec_sql(perch() / "spool.db", "DELETE FROM messages");
  test::exec_sql(perch() / "spool.db", "DELETE FROM sqlite_sequence");
  append("again");
  EXPECT_EQ(from(follower.shown(4), 3), (std::vector<ShownRow>{{1, "again", false}}));
  follower.stop();
  EXPECT_TRUE(pending_ids().empty());
}

}  // namespace
}  // namespace qel
