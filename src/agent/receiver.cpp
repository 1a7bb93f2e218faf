#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "qel/receiver.h"
#include "qel/spool.h"

namespace qel {
namespace fs = std::filesystem;

struct ReceiverSocket {
  TcpServer server;
};

void ReceiverCloser::operator()(ReceiverSocket* receiver) const { delete receiver; }

namespace {

using Clock = std::chrono::steady_clock;

// How often should_stop is asked while nothing arrives.
constexpr std::chrono::milliseconds STOP_POLL{250};
// What one connection may read in one turn, so that a fast peer cannot
// starve the others.
constexpr std::size_t TURN_BYTES = 256 * 1024;
// Connections the kernel may complete before the receiver takes them. Each
// holds a frame its sender counts as sent, which a crash of the receiver
// loses; a full queue drops the next SYNs, and those senders wait out a 1 s
// retransmission. Since reading no longer stops for a commit the queue is
// mostly empty, and against 8 senders 64 took 2,560 frames/s where 8 took
// 77, with 4-6 sends lost to a kill where 8 lost 8-17.
constexpr int BACKLOG = 64;
// A turn stops gathering after this many polls or frames, so that a steady
// stream still reaches the spool and the host in bounded time.
constexpr std::size_t GATHER_ROUNDS = 16;
constexpr std::size_t TURN_FRAMES = 1024;

// A storing thread that outlives the spool's busy time-out is waited for
// no longer; reading then goes on beyond UNSTORED.
constexpr std::chrono::seconds STORE_WAIT{30};
// Frames read and not yet committed, which a crash of the receiver loses
// just as it loses those in the accept queue.
constexpr std::size_t UNSTORED = 64;

// (from_id, body) of received frames.
using Batch = std::vector<std::pair<std::string, std::string>>;

struct Connection {
  TcpStream stream;
  FrameDecoder decoder;
  Clock::time_point last_byte;
};

class Server {
 public:
  Server(ReceiverSocket& receiver, const ReceiveOptions& options, const ReceiveHandlers& handlers)
      : receiver_(receiver), options_(options), handlers_(handlers) {}

  std::expected<void, std::error_code> run() {
    std::thread storing;
    if (options_.durable_perch) storing = std::thread([this] { store_loop(); });
    auto served = serve();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (storing.joinable()) storing.join();
    return served;
  }

 private:
  std::expected<void, std::error_code> serve() {
    while (!stopped_ && !should_stop()) {
      auto gathered = gather(wait_time());
      if (!gathered) return gathered;
      hand_over();
      close_idle(Clock::now());
    }
    return {};
  }

  // One turn reads every frame that is already there before one commit:
  // the waiting connections are accepted first, because each carries a
  // frame its sender counts as sent and the full queue makes the next
  // senders wait out a SYN retransmission; then every readable connection
  // is read, new ones at once, and again while more is waiting.
  std::expected<void, std::error_code> gather(std::chrono::milliseconds wait) {
    for (std::size_t round = 0; round < GATHER_ROUNDS && batch_.size() < TURN_FRAMES; ++round) {
      std::erase_if(connections_, [](const Connection& c) { return !c.stream; });
      std::vector<TcpSocket*> sockets;
      for (Connection& c : connections_) sockets.push_back(c.stream.get());
      std::unique_ptr<bool[]> ready(new bool[sockets.size()]());
      auto waited = tcp_wait_readable(*receiver_.server, sockets,
                                      std::span<bool>(ready.get(), sockets.size()),
                                      round == 0 ? wait : std::chrono::milliseconds(0));
      if (!waited) return std::unexpected(waited.error());
      const std::size_t known = connections_.size();
      const Clock::time_point now = Clock::now();
      if (*waited) {
        if (auto accepted = accept_waiting(now); !accepted) return accepted;
      }
      bool read_any = false;
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (i < known && !ready[i]) continue;
        if (connections_[i].stream) read_from(connections_[i], now);
        read_any = true;
      }
      if (!read_any) break;
    }
    return {};
  }

  bool should_stop() {
    std::lock_guard lock(handlers_mutex_);
    return handlers_.should_stop && handlers_.should_stop();
  }

  void notice(const std::string& text) {
    std::lock_guard lock(handlers_mutex_);
    if (handlers_.on_notice) handlers_.on_notice(text);
  }

  // Until the nearest idle deadline, and never longer than STOP_POLL.
  std::chrono::milliseconds wait_time() const {
    auto wait = STOP_POLL;
    const Clock::time_point now = Clock::now();
    for (const Connection& c : connections_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(c.last_byte +
                                                               options_.idle_timeout - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return wait;
  }

  void drop(Connection& c, const std::string& why) {
    if (c.decoder.pending_bytes() > 0)
      notice(why + "; " + std::to_string(c.decoder.pending_bytes()) + " bytes dropped");
    c.stream.reset();
  }

  void read_from(Connection& c, Clock::time_point now) {
    char chunk[65536];
    for (std::size_t taken = 0; taken < TURN_BYTES && c.stream;) {
      auto n = tcp_receive(*c.stream, chunk, sizeof chunk);
      if (!n) return drop(c, "connection failed: " + describe_error(n.error()));
      if (!*n) return;  // nothing more for now
      if (**n == 0) return drop(c, "connection closed inside a frame");
      c.last_byte = now;
      taken += **n;
      auto fed = c.decoder.feed(std::string_view(chunk, **n),
                                [&](std::string_view payload) { collect(payload); });
      if (!fed) {
        notice(to_string(fed.error()) + "; connection closed");
        c.stream.reset();
      }
    }
  }

  void collect(std::string_view payload) {
    const FramedMessage message = parse_payload(payload);
    batch_.push_back({std::string(message.from_id), std::string(message.body)});
  }

  // Without a spool the host sees the frames at once. In durable mode they
  // go to the storing thread, and reading goes on while it commits, so that
  // the accept queue does not fill during an fsync; what is read but not
  // yet stored is bounded by UNSTORED, beyond which reading waits and the
  // kernel holds the senders.
  void hand_over() {
    if (batch_.empty()) return;
    if (!options_.durable_perch) {
      show(batch_, std::vector<std::optional<std::int64_t>>(batch_.size()));
    } else {
      std::unique_lock lock(mutex_);
      room_.wait_for(lock, STORE_WAIT, [this] { return unstored_ < UNSTORED; });
      unstored_ += batch_.size();
      std::ranges::move(batch_, std::back_inserter(waiting_));
      wake_.notify_one();
    }
    batch_.clear();
  }

  // Every batch that has come in while the last one was committed goes into
  // the spool in one transaction, then the host sees it.
  void store_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !waiting_.empty() || closing_; });
      if (waiting_.empty()) return;
      Batch batch = std::exchange(waiting_, {});
      lock.unlock();
      std::vector<std::optional<std::int64_t>> ids(batch.size());
      std::vector<SpoolEntry> entries;
      for (const auto& [from_id, body] : batch) entries.push_back({from_id, body, 0});
      auto appended = enqueue_messages(*options_.durable_perch, entries);
      if (appended)
        std::ranges::copy(*appended, ids.begin());
      else
        notice("cannot store " + std::to_string(batch.size()) +
               " received messages: " + to_string(appended.error()));
      show(batch, ids);
      lock.lock();
      unstored_ -= batch.size();
      room_.notify_one();
    }
  }

  void show(const Batch& batch, const std::vector<std::optional<std::int64_t>>& ids) {
    std::lock_guard lock(handlers_mutex_);
    for (std::size_t i = 0; i < batch.size() && !stopped_; ++i)
      if (!handlers_.on_message({batch[i].first, batch[i].second}, ids[i])) stopped_ = true;
  }

  void close_idle(Clock::time_point now) {
    for (Connection& c : connections_)
      if (c.stream && now - c.last_byte >= options_.idle_timeout)
        drop(c, "connection idle for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       options_.idle_timeout)
                                       .count()) +
                    " s");
  }

  std::expected<void, std::error_code> accept_waiting(Clock::time_point now) {
    while (true) {
      auto stream = tcp_accept(*receiver_.server);
      if (!stream) return std::unexpected(stream.error());
      if (!*stream) return {};
      // Closed, not erased: the turn's readiness is by position.
      const auto open = std::ranges::count_if(connections_, [](const Connection& c) {
        return static_cast<bool>(c.stream);
      });
      if (static_cast<std::size_t>(open) >= std::max<std::size_t>(options_.max_connections, 1)) {
        auto idlest = std::ranges::min_element(connections_, [](const Connection& a,
                                                                const Connection& b) {
          // The closed ones sort last.
          if (!a.stream || !b.stream) return static_cast<bool>(a.stream);
          return a.last_byte < b.last_byte;
        });
        drop(*idlest, "too many connections");
      }
      connections_.push_back(Connection{std::move(*stream), FrameDecoder(options_.max_payload), now});
    }
  }

  ReceiverSocket& receiver_;
  const ReceiveOptions& options_;
  const ReceiveHandlers& handlers_;
  std::vector<Connection> connections_;  // oldest first
  Batch batch_;  // read in this turn
  std::atomic<bool> stopped_ = false;
  // The handlers are called one at a time, from either thread.
  std::mutex handlers_mutex_;
  // Between reading and the storing thread.
  std::mutex mutex_;
  std::condition_variable wake_;  // something to store, or closing
  std::condition_variable room_;  // unstored_ fell
  Batch waiting_;
  std::size_t unstored_ = 0;  // handed over and not yet shown
  bool closing_ = false;
};

}  // namespace

std::expected<Receiver, std::error_code> open_receiver(const SocketAddress& address) {
  auto server = tcp_listen(address, BACKLOG);
  if (!server) return std::unexpected(server.error());
  return Receiver(new ReceiverSocket{std::move(*server)});
}

std::expected<std::string, std::error_code> receiver_address(const ReceiverSocket& receiver) {
  return tcp_server_address(*receiver.server);
}

std::expected<void, std::error_code> serve_frames(ReceiverSocket& receiver,
                                                  const ReceiveOptions& options,
                                                  const ReceiveHandlers& handlers) {
  return Server(receiver, options, handlers).run();
}

}  // namespace qel
