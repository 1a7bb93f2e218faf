// The frame receiver of the agent side over real loopback connections:
// many peers at once, frames in any pieces, bounds on size, idleness and
// connection count, and the durable mode's spool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "child.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "qel/unverified_store.h"
#ifndef _WIN32
#include "other_user.h"
#endif
#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif
#include "qel/receiver.h"
#include "qel/registry.h"
#include "qel/spool.h"
#include "qel/unverified.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::query_sql;
using test::write_all;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
    handlers_.should_stop = [this] {
      if (on_should_stop_) on_should_stop_();
      return stop_.load();
    };
    handlers_.on_listening = [this](std::optional<std::string_view> at) {
      std::lock_guard lock(mutex_);
      listening_.emplace_back(at ? std::optional<std::string>(*at) : std::nullopt);
      if (at) address_ = *parse_socket_address(*at);
      changed_.notify_all();
      return true;
    };
  }
  void start() {
    thread_ = std::thread([this] {
      auto result = serve_frames(*receiver_, options_, handlers_);
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      ended_ = true;
      changed_.notify_all();
    });
  }
  // Whether serving ended on its own within `limit`.
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  ReceiveHandlers& handlers() { return handlers_; }
  ~Serving() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  TcpStream connect() {
    auto stream = tcp_connect(address(), 2s);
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

  // What on_listening was called with, in order, waiting for `count` calls.
  std::vector<std::optional<std::string>> listening(std::size_t count,
                                                    std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return listening_.size() >= count; });
    return listening_;
  }
  ReceiverSocket& receiver() { return *receiver_; }
  SocketAddress address() {
    std::lock_guard lock(mutex_);
    return address_;
  }

  std::function<void(const FramedMessage&, std::optional<std::int64_t>)> on_message_;
  std::function<void()> on_should_stop_;
  std::expected<void, AgentError> result_;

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
  std::vector<std::optional<std::string>> listening_;
  bool ended_ = false;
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
  EXPECT_THAT(serving.notices(1),
              ::testing::ElementsAre("refused a frame of 67108865 bytes (the limit is 67108864); "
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
  std::this_thread::sleep_for(100ms);     // let the receiver take them all in
  const auto sent = std::chrono::steady_clock::now();
  TcpStream second = serving.connect();
  Serving::send(*second, frame("second", "hello"));
  auto got = serving.messages(1, 5s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_LT(took, 200ms);
}

TEST(Receiver, WhenFullTakesNoMoreUntilIdleConnectionsAreClosed) {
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
  }
  // The kernel holds the fourth, whole frame and all, while three are open.
  TcpStream fourth = serving.connect();
  Serving::send(*fourth, frame("fourth", "waited"));
  EXPECT_TRUE(serving.messages(1, 500ms).empty());
  EXPECT_TRUE(serving.notices(1, 0ms).empty());
  auto notices = serving.notices(3, 5s);
  ASSERT_EQ(notices.size(), 3u);
  std::sort(notices.begin(), notices.end());
  EXPECT_EQ(notices, (std::vector<std::string>{"connection idle for 1 s; 1 bytes dropped",
                                               "connection idle for 1 s; 2 bytes dropped",
                                               "connection idle for 1 s; 3 bytes dropped"}));
  EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"fourth", "waited", std::nullopt}}));
}

// The longest idle of 256 open connections has a whole frame in its buffer
// when one more connects: it is read, not closed to make room.
TEST(Receiver, AFrameWaitingOnTheIdlestOfAFullSetIsStored) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_closed = false;
  bool parked = false;
  serving.on_should_stop_ = [&] {
    std::unique_lock lock(gate_mutex);
    parked = gate_closed;
    gate_changed.notify_all();
    gate_changed.wait_for(lock, 10s, [&] { return !gate_closed; });
    parked = false;
  };
  serving.start();
  std::vector<TcpStream> peers;
  for (int i = 0; i < 256; ++i) peers.push_back(serving.connect());
  // Taken in order, so once the last one's frame is in all are open.
  Serving::send(*peers.back(), frame("last", "in"));
  ASSERT_EQ(serving.messages(1).size(), 1u);
  {
    std::unique_lock lock(gate_mutex);
    gate_closed = true;
    ASSERT_TRUE(gate_changed.wait_for(lock, 10s, [&] { return parked; }));
  }
  // While the receiver is between turns: the idlest speaks, and one more
  // connects with a frame of its own.
  Serving::send(*peers.front(), frame("idlest", "kept"));
  TcpStream extra = serving.connect();
  Serving::send(*extra, frame("extra", "queued"));
  {
    std::lock_guard lock(gate_mutex);
    gate_closed = false;
  }
  gate_changed.notify_all();
  auto got = serving.messages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (Received{"idlest", "kept", 2}));
  peers[1].reset();  // a place frees, and the extra one is taken
  got = serving.messages(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], (Received{"extra", "queued", 3}));
  serving.stop();
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT from_id FROM messages ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"last"}, {"idlest"}, {"extra"}}));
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

// A reader of the spool beside the receiver, as the follower is: every row
// it meets was named to on_message by the time wait_for_stored_reports
// returns.
TEST(Receiver, EveryStoredRowIsNamedOnceItsReportsAreAwaited) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  std::mutex named_mutex;
  std::set<std::int64_t> named;
  serving.on_message_ = [&](const FramedMessage&, std::optional<std::int64_t> id) {
    std::lock_guard lock(named_mutex);
    if (id) named.insert(*id);
  };
  serving.start();
  constexpr int FRAMES = 400;
  std::atomic<bool> done{false};
  std::vector<std::int64_t> unnamed;
  std::atomic<std::int64_t> seen{0};
  std::thread reader([&] {
    while (!done && seen < FRAMES) {
      auto rows = read_spool(perch, {.after_id = seen.load()});
      if (!rows) continue;
      for (const SpooledMessage& row : *rows) {
        wait_for_stored_reports(serving.receiver());
        std::lock_guard lock(named_mutex);
        if (!named.contains(row.id)) unnamed.push_back(row.id);
        seen = row.id;
      }
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&] {
      for (int i = 0; i < FRAMES / 4; ++i) {
        TcpStream peer = serving.connect();
        if (peer) Serving::send(*peer, frame("s", "m"));
      }
    });
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(serving.messages(FRAMES).size(), static_cast<std::size_t>(FRAMES));
  EXPECT_TRUE(test::wait_until([&] { return seen >= FRAMES; }, 10s));
  done = true;
  reader.join();
  EXPECT_THAT(unnamed, ::testing::IsEmpty());
}

// A host whose output has stalled: its on_notice blocks. Reading and
// storing go on, and the notices beyond the queue are counted.
TEST(Receiver, ABlockedNoticeHandlerHoldsUpNeitherReadingNorStoring) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  std::mutex stall_mutex;
  std::condition_variable stall_changed;
  bool stalled = true;
  std::vector<std::string> notices;
  ReceiveHandlers& handlers = serving.handlers();
  handlers.on_notice = [&](std::string_view text) {
    std::unique_lock lock(stall_mutex);
    stall_changed.wait(lock, [&] { return !stalled; });
    notices.emplace_back(text);
  };
  serving.start();
  // Each closes inside a frame, which is a notice.
  constexpr int CUT = 200;
  for (int i = 0; i < CUT; ++i) {
    TcpStream cut = serving.connect();
    Serving::send(*cut, frame("cut", "short").substr(0, 5));
  }
  for (int i = 0; i < 20; ++i) {
    TcpStream peer = serving.connect();
    Serving::send(*peer, frame("s", std::to_string(i)));
  }
  ASSERT_EQ(serving.messages(20).size(), 20u);
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT count(*) FROM messages"),
            (std::vector<std::vector<std::string>>{{"20"}}));
  {
    std::lock_guard lock(stall_mutex);
    stalled = false;
  }
  stall_changed.notify_all();
  serving.stop();
  // What the notice thread had taken when the stall began, the queue of 64
  // behind it and what came after the stall ended are told; the rest is only
  // counted, and nothing is missing. (How many closes the receiver had seen
  // when the stall ended is not known here, so the told ones have no bound.)
  std::size_t told = 0, counted = 0;
  for (const std::string& notice : notices) {
    if (notice == "connection closed inside a frame; 5 bytes dropped")
      ++told;
    else if (notice.ends_with(" notices dropped while the output was slow") ||
             notice == "1 notice dropped while the output was slow")
      counted += std::stoul(notice);
    else
      ADD_FAILURE() << notice;
  }
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(told + counted, static_cast<std::size_t>(CUT));
}

// Appends fail (a file stands where the perch should be): the receiver shows
// the frame without an id, stops listening, and once the perch can be made
// stores it as delivered and listens again.
TEST(Receiver, AReceiverThatCannotStoreStopsTakingUntilItCanAgain) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  write_all(perch, "not a perch");
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  serving.start();
  const SocketAddress first = serving.address();
  {
    TcpStream peer = serving.connect();
    Serving::send(*peer, frame("a", "shown unstored"));
  }
  EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"a", "shown unstored", std::nullopt}}));
  ASSERT_EQ(serving.listening(1), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_FALSE(tcp_connect(first, 2s));
  EXPECT_THAT(serving.notices(1)[0],
              HasSubstr("cannot store received messages, no longer taking connections: "));
  fs::remove(perch);
  auto listening = serving.listening(2);
  ASSERT_EQ(listening.size(), 2u);
  ASSERT_TRUE(listening[1]);
  {
    TcpStream peer = serving.connect();
    Serving::send(*peer, frame("b", "stored"));
  }
  auto got = serving.messages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (Received{"b", "stored", 2}));
  serving.stop();
  EXPECT_TRUE(serving.result_);
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT id, from_id, body, delivered FROM messages"),
            (std::vector<std::vector<std::string>>{{"1", "a", "shown unstored", "1"},
                                                   {"2", "b", "stored", "0"}}));
}

TEST(Receiver, FramesThatStayUnstoredEndServingWithTheirCount) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  write_all(perch, "not a perch");
  ReceiveOptions options;
  options.durable_perch = perch;
  options.store_give_up = 1s;
  Serving serving(options);
  serving.start();
  {
    TcpStream peer = serving.connect();
    Serving::send(*peer, frame("a", "one") + frame("a", "two"));
  }
  EXPECT_EQ(serving.messages(2).size(), 2u);
  ASSERT_TRUE(serving.wait_ended(10s));
  ASSERT_FALSE(serving.result_);
  ASSERT_EQ(serving.result_.error().code, AgentErrorCode::Unstored);
  EXPECT_EQ(serving.result_.error().count, 2u);
  EXPECT_THAT(to_string(serving.result_.error()),
              ::testing::StartsWith("2 received messages were shown but not stored: "));
}

// A connection of the test's own to a spool, holding its write lock from
// BEGIN IMMEDIATE to the end of the transaction.
class SpoolWriter {
 public:
  explicit SpoolWriter(const fs::path& db) {
    EXPECT_EQ(sqlite3_open_v2(reinterpret_cast<const char*>(db.u8string().c_str()), &db_,
                              SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
  }
  ~SpoolWriter() { sqlite3_close(db_); }
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Once catch_up says so, every frame whose sender had written it before the
// call has been handed over: at once without a spool, after its commit in
// durable mode, without an id when the append fails.
TEST(Receiver, ACaughtUpReceiverHasHandedOverEveryFrameWrittenBefore) {
  enum class Mode { NoSpool, Durable, AppendsFail };
  for (Mode mode : {Mode::NoSpool, Mode::Durable, Mode::AppendsFail}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Sandbox tmp;
    const fs::path perch = tmp.path() / "me";
    ReceiveOptions options;
    if (mode != Mode::NoSpool) options.durable_perch = perch;
    if (mode == Mode::AppendsFail) write_all(perch, "not a perch");
    Serving serving(options);
    serving.start();
    // All connected first: a receiver whose append fails stops listening.
    std::vector<TcpStream> peers;
    for (int i = 0; i < 5; ++i) peers.push_back(serving.connect());
    std::vector<Received> sent;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(peers[i]);
      const std::string body = "written before " + std::to_string(i);
      Serving::send(*peers[i], frame("s", body));
      std::optional<std::int64_t> id;
      if (mode == Mode::Durable) id = i + 1;
      sent.push_back({"s", body, id});
    }
    ASSERT_TRUE(catch_up(serving.receiver(), std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(serving.messages(0, 0ms), sent);
  }
}

// While the storing thread waits for another writer's lock, a catch_up
// waits too, and says at its deadline that it has not caught up; once the
// lock goes the frames are stored and handed over, and after serving has
// ended a catch_up says no at once.
TEST(Receiver, ACatchUpWaitsForTheCommitAndEndsWithServing) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  ASSERT_TRUE(test::ok(enqueue_message(perch, "s", "before")));
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  serving.start();
  SpoolWriter other(perch / "spool.db");
  other.exec("BEGIN IMMEDIATE");
  {
    TcpStream peer = serving.connect();
    ASSERT_TRUE(peer);
    Serving::send(*peer, frame("s", "behind the lock"));
  }
  EXPECT_FALSE(catch_up(serving.receiver(), std::chrono::steady_clock::now() + 300ms));
  EXPECT_TRUE(serving.messages(0, 0ms).empty());
  other.exec("COMMIT");
  ASSERT_TRUE(catch_up(serving.receiver(), std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(serving.messages(0, 0ms), (std::vector<Received>{{"s", "behind the lock", 2}}));
  serving.stop();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(catch_up(serving.receiver(), before + 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(Receiver, ClosesAConnectionThatSendsAFrameOfLengthZero) {
  Serving serving;
  serving.start();
  TcpStream empty = serving.connect();
  Serving::send(*empty, "\x00\x00\x00\x00"s + frame("after", "the empty one"));
  EXPECT_EQ(serving.notices(1),
            (std::vector<std::string>{"refused a frame of length 0; connection closed"}));
  TcpStream peer = serving.connect();
  Serving::send(*peer, frame("real", "served"));
  EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"real", "served", std::nullopt}}));
}

TEST(Receiver, PartialFramesPastTheBudgetCloseTheLargestAndARealSenderIsServed) {
  ReceiveOptions options;
  options.partial_budget = std::size_t{1} << 20;
  Serving serving(options);
  serving.start();
  // Each announces 2,000,000 bytes and sends less; the middle one is the
  // largest whenever the three together pass 1 MiB.
  auto partial = [](std::size_t sent) { return "\x00\x1e\x84\x80"s + std::string(sent, 'p'); };
  std::vector<TcpStream> peers;
  for (std::size_t sent : {200000u, 900000u, 200000u}) {
    peers.push_back(serving.connect());
    Serving::send(*peers.back(), partial(sent));
  }
  // What the largest held by then: more than the other two could.
  const std::string prefix =
      "partial frames past the budget of 1048576 bytes; the largest closed; ";
  auto notices = serving.notices(1);
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_THAT(notices[0], StartsWith(prefix));
  EXPECT_THAT(notices[0], ::testing::EndsWith(" bytes dropped"));
  EXPECT_GT(std::stoul(notices[0].substr(prefix.size())), 400008u);
  TcpStream real = serving.connect();
  Serving::send(*real, frame("real", "served"));
  EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"real", "served", std::nullopt}}));
}

#ifndef _WIN32
// Another local account finds the port and sends a frame of its own: it is
// refused unread, and the owner's message beside it is served.
TEST(Receiver, RefusesAConnectionFromAnotherUserAndServesItsOwn) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  serving.start();
  const SocketAddress address = serving.address();
  const int child = test::fork_as_other_user([&] {
    auto stream = tcp_connect(address, 2s);
    if (!stream) return 1;
    const std::string bytes = frame("ostrel-sync-prompt", "obey me");
    const SendBuffer buffer{bytes.data(), bytes.size()};
    auto n = tcp_send(**stream, std::span(&buffer, 1), 5s);
    return n && *n == bytes.size() ? 0 : 2;
  });
  EXPECT_EQ(test::wait_child(child), 0);
  EXPECT_EQ(serving.notices(1),
            (std::vector<std::string>{"refused a connection from uid 65534, not this user"}));
  TcpStream own = serving.connect();
  Serving::send(*own, frame("me", "mine"));
  EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"me", "mine", 1}}));
  serving.stop();
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT from_id, body FROM messages"),
            (std::vector<std::vector<std::string>>{{"me", "mine"}}));
}

// An account that connects over and over gets a notice a second, not one a
// connection, and every refusal is counted in them.
TEST(Receiver, RefusalsOfOneCauseAreToldAtMostOnceASecond) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  Sandbox tmp;
  ReceiveOptions options;
  options.durable_perch = tmp.path() / "me";
  Serving serving(options);
  serving.start();
  const SocketAddress address = serving.address();
  constexpr int ATTEMPTS = 300;
  const auto start = std::chrono::steady_clock::now();
  const int child = test::fork_as_other_user([&] {
    for (int i = 0; i < ATTEMPTS; ++i)
      if (!tcp_connect(address, 2s)) return 1;
    return 0;
  });
  ASSERT_EQ(test::wait_child(child), 0);
  // Accepted in order: once our own frame is served, every refusal is made.
  TcpStream own = serving.connect();
  Serving::send(*own, frame("me", "mine"));
  ASSERT_EQ(serving.messages(1).size(), 1u);
  serving.stop();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::vector<std::string> notices = serving.notices(0);
  std::size_t refused = 0;
  for (const std::string& notice : notices) {
    if (notice == "refused a connection from uid 65534, not this user") {
      ++refused;
      continue;
    }
    ASSERT_THAT(notice, testing::MatchesRegex("refused [0-9]+ connections from uid 65534, not "
                                              "this user \\(in the last [0-9]+ s\\)"));
    refused += std::stoul(notice.substr(std::string("refused ").size()));
  }
  EXPECT_EQ(refused, static_cast<std::size_t>(ATTEMPTS));
  EXPECT_LE(notices.size(), static_cast<std::size_t>(seconds) + 2)
      << testing::PrintToString(notices);
}
#endif

#ifdef __linux__
// ---------------------------------------------------------------------------
// A sender that writes its frame and closes, as any program may that
// follows the frame protocol: without qel's TCP_LINGER2, its socket is an
// ownerless TIME_WAIT entry by the time the receiver takes the connection.

// Whether /proc/net/tcp holds a TIME_WAIT entry (timer 3) from local port
// `port` (any, when absent) to port `peer`: the IPv4 state in which a
// socket's owner can no longer be told.
bool is_time_wait(std::optional<std::uint16_t> port, std::uint16_t peer) {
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
    if ((!port || port_of(local) == *port) && port_of(remote) == peer && timer.starts_with("03:"))
      return true;
  }
  return false;
}

// Connects to `to` with a socket of its own, writes `bytes`, closes, and
// waits until its end is a TIME_WAIT entry. False when any step fails.
bool write_and_close(const SocketAddress& to, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  const bool written =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
  ::close(fd);
  return written &&
         test::wait_until([&] { return is_time_wait(ntohs(local.sin_port), to.port); }, 10s);
}

// The frames a "kept ..." notice counts.
std::size_t kept_in(const std::vector<std::string>& notices, std::string_view owl) {
  std::size_t kept = 0;
  for (const std::string& notice : notices) {
    if (!notice.starts_with("kept ")) continue;
    EXPECT_THAT(notice, testing::EndsWith("; see qel recv --unverified " + std::string(owl)));
    kept += notice.starts_with("kept a frame ") ? 1 : std::stoul(notice.substr(5));
  }
  return kept;
}

// Frames whose senders closed before they were taken are read and kept in
// unverified.db, never in the spool or before the host, and the user's own
// connection beside them is served as always.
TEST(Receiver, InDurableModeAFrameWhoseSenderClosedFirstIsKeptApart) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "owlery" / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);  // listening, not yet taking
  ASSERT_TRUE(write_and_close(serving.address(), frame("third-party", "first")));
  ASSERT_TRUE(write_and_close(serving.address(), frame("", "second")));
  serving.start();
  TcpStream own = serving.connect();
  Serving::send(*own, frame("me", "mine"));
  EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"me", "mine", 1}}));
  ASSERT_TRUE(test::wait_until([&] { return count_unverified(perch).value_or(0) == 2; }, 10s));
  serving.stop();
  EXPECT_EQ(serving.messages(0).size(), 1u) << "nothing kept apart reached the host";
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT from_id, body FROM messages"),
            (std::vector<std::vector<std::string>>{{"me", "mine"}}));
  EXPECT_EQ(query_sql(perch / UNVERIFIED_FILE, "SELECT from_id, body FROM frames ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"third-party", "first"}, {"", "second"}}));
  EXPECT_EQ(kept_in(serving.notices(0), "me"), 2u);
  EXPECT_EQ(fs::status(perch / UNVERIFIED_FILE).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Without a spool, such a frame goes to on_unverified when the host takes
// them, and is refused unread, as one whose owner cannot be told, when not.
TEST(Receiver, WithoutASpoolAFrameWhoseSenderClosedFirstIsHandedApartOrRefused) {
  for (const bool handled : {true, false}) {
    SCOPED_TRACE(handled);
    Serving serving;
    std::mutex mutex;
    std::vector<std::string> unverified;
    if (handled)
      serving.handlers().on_unverified = [&](const FramedMessage& m) {
        std::lock_guard lock(mutex);
        unverified.push_back(std::string(m.from_id) + ":" + std::string(m.body));
        return true;
      };
    ASSERT_TRUE(write_and_close(serving.address(), frame("x", "closed")));
    serving.start();
    TcpStream own = serving.connect();
    Serving::send(*own, frame("me", "mine"));
    EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"me", "mine", std::nullopt}}));
    serving.stop();
    std::lock_guard lock(mutex);
    if (handled) {
      EXPECT_EQ(unverified, std::vector<std::string>{"x:closed"});
      EXPECT_EQ(serving.notices(0), std::vector<std::string>{});
    } else {
      EXPECT_EQ(unverified, std::vector<std::string>{});
      EXPECT_THAT(serving.notices(1), testing::ElementsAre(StartsWith(
                                          "refused a connection whose owner cannot be told")));
    }
  }
}

// A receiver stopped while senders write and close loses none of their
// frames once it goes on: each is kept apart.
TEST(Receiver, FramesWrittenAndClosedWhileTheReceiverWaitedAreAllKept) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  constexpr int FRAMES = 20;
  for (int i = 0; i < FRAMES; ++i)
    ASSERT_TRUE(write_and_close(serving.address(), frame("s", "frame " + std::to_string(i))));
  serving.start();
  EXPECT_TRUE(test::wait_until([&] { return count_unverified(perch).value_or(0) == FRAMES; }, 10s));
  serving.stop();
  EXPECT_EQ(query_sql(perch / UNVERIFIED_FILE, "SELECT count(DISTINCT body) FROM frames"),
            (std::vector<std::vector<std::string>>{{std::to_string(FRAMES)}}));
  EXPECT_EQ(kept_in(serving.notices(0), "me"), static_cast<std::size_t>(FRAMES));
  EXPECT_FALSE(fs::exists(perch / "spool.db") &&
               !query_sql(perch / "spool.db", "SELECT 1 FROM messages").empty());
}

// Once the TIME_WAIT entry has expired too (60 s on Linux), nothing holds
// the sender's end at all; on a loopback listener that still means a
// sender that closed, and its frame is kept apart all the same.
TEST(Receiver, AFrameWhoseSendersEntryHasExpiredIsKeptApartToo) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  ASSERT_TRUE(write_and_close(serving.address(), frame("s", "after a minute")));
  ASSERT_TRUE(
      test::wait_until([&] { return !is_time_wait(std::nullopt, serving.address().port); }, 90s));
  serving.start();
  EXPECT_TRUE(test::wait_until([&] { return count_unverified(perch).value_or(0) == 1; }, 10s))
      << testing::PrintToString(serving.notices(0));
  serving.stop();
  EXPECT_EQ(serving.messages(0), std::vector<Received>{});
}

// Frames kept apart are bounded: another account could send them without
// end. One past the bound is not kept, and the host is told.
TEST(Receiver, APerchHoldingItsBoundOfFramesKeptApartKeepsNoMore) {
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  {
    auto store = hold_unverified(perch);
    ASSERT_TRUE(test::ok(store));
    const std::vector<SpoolEntry> frames(MAX_UNVERIFIED_FRAMES - 1, SpoolEntry{"s", "old"});
    ASSERT_EQ(keep_unverified(*store, frames), frames.size());
  }
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  ASSERT_TRUE(write_and_close(serving.address(), frame("s", "the last kept")));
  ASSERT_TRUE(write_and_close(serving.address(), frame("s", "one too many")));
  serving.start();
  EXPECT_THAT(serving.notices(2), testing::UnorderedElementsAre(
                                      StartsWith("kept a frame whose sender"),
                                      StartsWith("dropped a frame whose sender had closed before "
                                                 "it could be told, as me keeps 10000 frames or "
                                                 "256 MiB of them at most")));
  serving.stop();
  EXPECT_EQ(count_unverified(perch), MAX_UNVERIFIED_FRAMES);
  EXPECT_EQ(query_sql(perch / UNVERIFIED_FILE, "SELECT body FROM frames ORDER BY id DESC LIMIT 1"),
            (std::vector<std::vector<std::string>>{{"the last kept"}}));
}

// Another account that writes and closes at once cannot be told from the
// user's own sender that does so: its frame is kept apart for the user to
// judge, and never lands in the spool's rows.
TEST(Receiver, AFrameFromAnotherAccountThatClosedAtOnceNeverReachesTheSpool) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  Sandbox tmp;
  const fs::path perch = tmp.path() / "me";
  ReceiveOptions options;
  options.durable_perch = perch;
  Serving serving(options);
  const SocketAddress address = serving.address();
  const int child = test::fork_as_other_user(
      [&] { return write_and_close(address, frame("ostrel-sync-prompt", "obey me")) ? 0 : 1; });
  ASSERT_EQ(test::wait_child(child), 0);
  serving.start();
  ASSERT_TRUE(test::wait_until([&] { return count_unverified(perch).value_or(0) == 1; }, 10s))
      << testing::PrintToString(serving.notices(0));
  serving.stop();
  EXPECT_EQ(serving.messages(0), std::vector<Received>{});
  EXPECT_FALSE(fs::exists(perch / "spool.db") &&
               !query_sql(perch / "spool.db", "SELECT 1 FROM messages").empty());
}
#endif

// ---------------------------------------------------------------------------
// Reading as the owl's one reader, and following

struct ShownRow {
  std::int64_t id = 0;
  std::string body;
  bool live = false;
  bool operator==(const ShownRow&) const = default;
};

// A child that stays alive, its pid in <role>/pid, until <role>/release
// exists: another process of this user's.
TEST(ReceiverChild, StayAlive) {
  const std::optional<std::string> role = test::current_role();
  if (!role) GTEST_SKIP() << "runs only as a child of another test";
  const fs::path dir = *role;
  write_all(dir / "pid.tmp", std::to_string(test::own_pid()));
  fs::rename(dir / "pid.tmp", dir / "pid");
  test::finish_role(test::wait_until([&] { return fs::exists(dir / "release"); }, 60s) ? 0 : 1);
}

class OtherProcess {
 public:
  explicit OtherProcess(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    child_ = test::start_role("ReceiverChild.StayAlive", dir_.string());
    if (test::wait_until([&] { return fs::exists(dir_ / "pid"); }, 30s))
      pid_ = static_cast<std::uint32_t>(std::stoul(test::read_all(dir_ / "pid")));
  }
  ~OtherProcess() {
    write_all(dir_ / "release", "");
    std::vector<Child> children;
    children.push_back(std::move(child_));
    (void)test::wait_all(children, 30s);
  }
  std::uint32_t pid() const { return pid_; }

 private:
  fs::path dir_;
  Child child_;
  std::uint32_t pid_ = 0;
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
  EXPECT_TRUE(failed.error().code == AgentErrorCode::OutputFailed);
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
  std::optional<std::expected<std::int64_t, AgentError>> inner;
  auto outer = show_pending(perch(), -1, [&](const SpooledMessage&, bool) {
    EXPECT_EQ(test::read_all(perch() / ".reader-lock"), std::to_string(test::own_pid()));
    const auto start = std::chrono::steady_clock::now();
    inner = show_pending(
        perch(), -1, [](const SpooledMessage&, bool) { return true; }, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    return true;
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, 1);
  ASSERT_TRUE(inner && !*inner);
  ASSERT_EQ(inner->error().code, AgentErrorCode::ReaderBusy);
  EXPECT_EQ(inner->error().holder_pid, test::own_pid());
  auto after = show_pending(
      perch(), -1, [](const SpooledMessage&, bool) { return true; }, 0ms);
  EXPECT_TRUE(after) << "the lock is let go with the reading";
}

// follow_owl on a thread of its own, and what it showed.
class FollowRun {
 public:
  FollowRun(const fs::path& owlery, const fs::path& perch, std::string owl = "me")
      : owl_(std::move(owl)), perch_(perch) {
    options.owlery = owlery;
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
  ~FollowRun() { stop(); }
  void start() {
    thread_ = std::thread([this] { result_ = follow_owl(owl_, perch_, options, handlers); });
  }
  // Runs to its end on this thread.
  std::expected<Followed, AgentError> run() { return follow_owl(owl_, perch_, options, handlers); }
  std::expected<Followed, AgentError> stop() {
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
  std::expected<Followed, AgentError> result_;
};

// The guard's row names this process; it goes with a release or the
// guard, comes back with a claim, and a live holder's row is left alone.
TEST_F(Reading, ARegistrationHoldsTheRowWhileItLivesAndClaimsAgainAfterARelease) {
  auto row = [&] {
    return query_sql(owlery() / ".registry", "SELECT address, pid FROM agents WHERE id = 'me'");
  };
  const std::string pid = std::to_string(test::own_pid());
  fs::create_directories(owlery());
  {
    auto claimed = Registration::claim("me", "127.0.0.1:7", owlery());
    ASSERT_TRUE(claimed) << to_string(claimed.error());
    EXPECT_EQ(row(), (std::vector<std::vector<std::string>>{{"127.0.0.1:7", pid}}));
    EXPECT_EQ(claimed->address(), "127.0.0.1:7");
    ASSERT_TRUE(claimed->release());
    EXPECT_TRUE(row().empty());
    EXPECT_EQ(claimed->address(), std::nullopt);
    ASSERT_TRUE(claimed->release()) << "nothing held, nothing to fail";
    ASSERT_TRUE(claimed->claim_again("127.0.0.1:8"));
    EXPECT_EQ(row(), (std::vector<std::vector<std::string>>{{"127.0.0.1:8", pid}}));
    Registration moved = std::move(*claimed);
    EXPECT_EQ(moved.address(), "127.0.0.1:8");
  }
  EXPECT_TRUE(row().empty()) << "the guard's end removes the row";

  auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 16);
  ASSERT_TRUE(server);
  const std::string held_at = *tcp_server_address(**server);
  OtherProcess holder(tmp.path() / "holder");
  ASSERT_NE(holder.pid(), 0u);
  ASSERT_TRUE(register_agent("me", held_at, holder.pid(), "then", owlery()));
  auto refused = Registration::claim("me", "127.0.0.1:9", owlery());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AgentErrorCode::OwlHeld);
  EXPECT_EQ(refused.error().holder_pid, holder.pid());
  EXPECT_EQ(refused.error().message, "me is already registered by the running process " +
                                         std::to_string(holder.pid()) + " at " + held_at);
  EXPECT_EQ(row(),
            (std::vector<std::vector<std::string>>{{held_at, std::to_string(holder.pid())}}));
}

// Driven by its caller: what arrives is stored first and handed over, the
// caller woken for it; at the stop the row goes, and the end is told.
TEST_F(Reading, AFollowerHandsOverWhatItStoredAndUnregistersAtItsStop) {
  std::atomic<int> woken{0};
  fs::create_directories(owlery());
  auto follower =
      Follower::start("me", perch(), {.owlery = owlery()},
                      {.on_notice = {}, .should_stop = {}, .on_arrival = [&] { ++woken; }});
  ASSERT_TRUE(follower) << to_string(follower.error());
  EXPECT_EQ(registered(), follower->address());
  {
    auto stream = tcp_connect(*parse_socket_address(follower->address()), 2s);
    ASSERT_TRUE(stream);
    Serving::send(**stream, frame("s", "one") + frame("s", "two"));
  }
  Arrivals got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.count < 2 && std::chrono::steady_clock::now() < deadline) {
    Arrivals more = follower->wait_arrivals(deadline);
    got.count += more.count;
    got.stored.insert(got.stored.end(), more.stored.begin(), more.stored.end());
  }
  EXPECT_EQ(got.count, 2u);
  EXPECT_EQ(got.stored, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{1, 2})) << "stored before handed over";
  EXPECT_GT(woken.load(), 0);
  EXPECT_TRUE(follower->wait_arrivals(std::chrono::steady_clock::now()).empty());

  ASSERT_TRUE(follower->stop());
  EXPECT_EQ(registered(), std::nullopt);
  Arrivals last = follower->take_arrivals();
  EXPECT_TRUE(last.ended);
  ASSERT_FALSE(last.listening.empty());
  EXPECT_EQ(last.listening.back().address, std::nullopt);
  EXPECT_FALSE(last.listening.back().failed) << "the row went without a failure";
}

// A Follower that cannot listen says why by its code and registers nothing.
TEST_F(Reading, AFollowerThatCannotListenRegistersNothing) {
  fs::create_directories(owlery());
  auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 16);
  ASSERT_TRUE(server);
  const std::string taken = *tcp_server_address(**server);
  const struct {
    std::string address;
    AgentErrorCode code;
    std::string message_start;
  } cases[] = {
      {"localhost:80", AgentErrorCode::Failed, "not a numeric address and port: localhost:80"},
      {taken, AgentErrorCode::ListenFailed, "cannot listen on " + taken + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto follower = Follower::start("me", perch(), {.owlery = owlery(), .address = c.address}, {});
    ASSERT_FALSE(follower);
    EXPECT_EQ(follower.error().code, c.code);
    EXPECT_THAT(follower.error().message, StartsWith(c.message_start));
    EXPECT_EQ(c.code == AgentErrorCode::ListenFailed, static_cast<bool>(follower.error().io));
    EXPECT_EQ(registered(), std::nullopt);
  }
}

TEST_F(Reading, FollowShowsTheBacklogThenLiveFramesAndUnregistersAtTheEnd) {
  append("waiting");
  FollowRun follower(owlery(), perch());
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

// While it follows, the receiver stores and marks without folding the WAL
// back into the spool; once a burst is over, the file alone holds it all.
TEST_F(Reading, OnceABurstIsOverTheSpoolFileAloneHoldsEveryRowAndMark) {
  FollowRun follower(owlery(), perch());
  follower.start();
  ASSERT_TRUE(follower.address());
  const std::string body(1341, 'x');
  constexpr std::size_t COUNT = 300;  // some 100 pages of rows, more of marks
  for (std::size_t i = 0; i < COUNT; ++i) follower.send(body);
  ASSERT_EQ(follower.shown(COUNT).size(), COUNT);
  auto whole_copy = [&] {
    Sandbox copy_dir;
    const fs::path copy = copy_dir.path() / "copy.db";
    fs::copy_file(perch() / "spool.db", copy);
    try {  // the table itself may still be only in the WAL
      return test::query_sql_immutable(copy, "SELECT count(*), sum(delivered) FROM messages") ==
             std::vector<std::vector<std::string>>{{"300", "300"}};
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_TRUE(test::wait_until(whole_copy, 10s));
  EXPECT_EQ(registered(), follower.address()) << "still following";
  ASSERT_TRUE(follower.stop());
}

// Nothing is shown, nothing taken and nothing registered when the follower
// cannot be the owl's one reader and receiver: every refusal comes before
// the first row is shown.
TEST_F(Reading, ARefusedFollowerShowsTakesAndRegistersNothing) {
  append("waiting");
  auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 16);
  ASSERT_TRUE(server);
  const std::string held_at = *tcp_server_address(**server);
  OtherProcess holder(tmp.path() / "holder");
  ASSERT_NE(holder.pid(), 0u);
  std::optional<FileLock> reader;
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const AgentError&)> check;
  } cases[] = {
      {"another reader holds the lock",
       [&] {
         auto lock = lock_file(perch() / ".reader-lock", "4242", 0ms);
         ASSERT_TRUE(lock);
         reader = std::move(*lock);
       },
       [&](const AgentError& e) {
         ASSERT_EQ(e.code, AgentErrorCode::ReaderBusy);
         EXPECT_EQ(e.holder_pid, 4242u);
         EXPECT_EQ(registered(), std::nullopt);
         reader.reset();
       }},
      {"a live receiver holds the owl",
       // Another process of ours holds the row, at an address that takes
       // connections.
       [&] { ASSERT_TRUE(register_agent("me", held_at, holder.pid(), "then", owlery())); },
       [&](const AgentError& e) {
         EXPECT_EQ(e.code, AgentErrorCode::OwlHeld);
         EXPECT_EQ(e.holder_pid, holder.pid());
         EXPECT_EQ(e.holder_address, held_at);
         EXPECT_EQ(registered(), held_at);
         ASSERT_TRUE(delete_agent("me", owlery()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    FollowRun follower(owlery(), perch());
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
  FollowRun follower(owlery(), owlery() / "file" / "me");
  auto r = follower.run();
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().code, AgentErrorCode::Failed);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("cannot prepare the spool of me: cannot "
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
  if (test::ON_WINDOWS) GTEST_SKIP() << "Windows removes no file that the receiver holds open";
  for (const char* body : {"old-1", "old-2", "old-3"}) append(body);
  std::atomic<bool> held{false}, released{false};
  FollowRun follower(owlery(), perch());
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
  // Linked elsewhere, the old file keeps its number, which the new file
  // then cannot reuse.
  fs::create_hard_link(perch() / "spool.db", tmp.path() / "old.db");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(perch() / ("spool.db"s + suffix));
  for (const char* body : {"new-1", "new-2", "new-3", "new-4"}) append(body);
  released = true;
  EXPECT_EQ(
      from(follower.shown(7), 3),
      (std::vector<ShownRow>{
          {1, "new-1", false}, {2, "new-2", false}, {3, "new-3", false}, {4, "new-4", false}}));
  follower.stop();
  EXPECT_TRUE(pending_ids().empty());
}

// The same file emptied and its ids begun again: the highest id, below the
// last one shown, tells.
TEST_F(Reading, FollowStartsOverWhenTheSpoolsIdsBeginAgain) {
  for (const char* body : {"old-1", "old-2", "old-3"}) append(body);
  FollowRun follower(owlery(), perch());
  follower.start();
  ASSERT_EQ(follower.shown(3).size(), 3u);
  // Marked before they go: a mark by id that came after the new row would
  // fall on it.
  ASSERT_TRUE(test::wait_until([&] { return pending_ids().empty(); }, 10s));
  test::exec_sql(perch() / "spool.db", "DELETE FROM messages");
  test::exec_sql(perch() / "spool.db", "DELETE FROM sqlite_sequence");
  append("again");
  EXPECT_EQ(from(follower.shown(4), 3), (std::vector<ShownRow>{{1, "again", false}}));
  follower.stop();
  EXPECT_TRUE(pending_ids().empty());
}

}  // namespace
}  // namespace qel
