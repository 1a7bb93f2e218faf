// The frame receiver of the agent side over real loopback connections:
// many peers at once, frames in any pieces, bounds on size, idleness and
// connection count, and the durable mode's spool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "child.h"
#ifndef _WIN32
#include "other_user.h"
#endif
#include "qel/receiver.h"
#include "qel/spool.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::query_sql;
using test::write_all;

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
  std::expected<void, ReceiveError> result_;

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
  // What the notice thread had taken when the stall began and the queue of
  // 64 behind it are told; the rest only counted, and nothing is missing.
  std::size_t told = 0, counted = 0;
  for (const std::string& notice : notices) {
    if (notice == "connection closed inside a frame; 5 bytes dropped")
      ++told;
    else if (notice.ends_with(" notices dropped while the output was slow"))
      counted += std::stoul(notice);
    else
      ADD_FAILURE() << notice;
  }
  EXPECT_LE(told, 64u + 64u);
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
  const auto* unstored = std::get_if<UnstoredFrames>(&serving.result_.error());
  ASSERT_TRUE(unstored);
  EXPECT_EQ(unstored->count, 2u);
  EXPECT_THAT(to_string(serving.result_.error()),
              ::testing::StartsWith("2 received messages were shown but not stored: "));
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
  auto partial = [](std::size_t sent) {
    return "\x00\x1e\x84\x80"s + std::string(sent, 'p');
  };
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
  EXPECT_EQ(serving.notices(1), (std::vector<std::string>{
                                    "refused a connection from uid 65534, not this user"}));
  TcpStream own = serving.connect();
  Serving::send(*own, frame("me", "mine"));
  EXPECT_EQ(serving.messages(1), (std::vector<Received>{{"me", "mine", 1}}));
  serving.stop();
  EXPECT_EQ(query_sql(perch / "spool.db", "SELECT from_id, body FROM messages"),
            (std::vector<std::vector<std::string>>{{"me", "mine"}}));
}
#endif

}  // namespace
}  // namespace qel
