// The frame receiver of the agent side over real loopback connections:
// many peers at once, frames in any pieces, bounds on size, idleness and
// connection count, and the durable mode's spool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "qel/receiver.h"
#include "qel/spool.h"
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

}  // namespace
}  // namespace qel
