#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "qel/agent.h"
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
// Connections the kernel may complete before the receiver takes them. A
// sender's write succeeds once such a connection holds its frame, which a
// crash of the receiver then loses; beyond the backlog, senders wait, and
// after delivery's connect time-out they spool.
constexpr int BACKLOG = 8;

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
    while (!stopped_ && !(handlers_.should_stop && handlers_.should_stop())) {
      std::vector<TcpSocket*> sockets;
      for (Connection& c : connections_) sockets.push_back(c.stream.get());
      std::unique_ptr<bool[]> ready(new bool[sockets.size()]());
      auto waited = tcp_wait_readable(*receiver_.server, sockets,
                                      std::span<bool>(ready.get(), sockets.size()), wait_time());
      if (!waited) return std::unexpected(waited.error());
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < connections_.size(); ++i)
        if (ready[i]) read_from(connections_[i], now);
      hand_over();
      close_idle(now);
      std::erase_if(connections_, [](const Connection& c) { return !c.stream; });
      if (*waited && !stopped_) {
        if (auto accepted = accept_waiting(now); !accepted) return accepted;
      }
    }
    return {};
  }

 private:
  void notice(const std::string& text) {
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

  // The frames of one turn go into the spool in one transaction, so that a
  // burst of senders costs one commit, not one each; then the host sees them.
  void hand_over() {
    if (batch_.empty()) return;
    std::vector<std::optional<std::int64_t>> ids(batch_.size());
    if (options_.durable_perch) {
      std::vector<SpoolEntry> entries;
      for (const auto& [from_id, body] : batch_) entries.push_back({from_id, body, 0});
      auto appended = enqueue_messages(*options_.durable_perch, entries);
      if (appended)
        std::copy(appended->begin(), appended->end(), ids.begin());
      else
        notice("cannot store " + std::to_string(batch_.size()) +
               " received messages: " + to_string(appended.error()));
    }
    for (std::size_t i = 0; i < batch_.size() && !stopped_; ++i)
      if (!handlers_.on_message({batch_[i].first, batch_[i].second}, ids[i])) stopped_ = true;
    batch_.clear();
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
      if (connections_.size() >= std::max<std::size_t>(options_.max_connections, 1)) {
        auto idlest = std::min_element(connections_.begin(), connections_.end(),
                                       [](const Connection& a, const Connection& b) {
                                         return a.last_byte < b.last_byte;
                                       });
        drop(*idlest, "too many connections");
        connections_.erase(idlest);
      }
      connections_.push_back(Connection{std::move(*stream), FrameDecoder(options_.max_payload), now});
    }
  }

  ReceiverSocket& receiver_;
  const ReceiveOptions& options_;
  const ReceiveHandlers& handlers_;
  std::vector<Connection> connections_;  // oldest first
  std::vector<std::pair<std::string, std::string>> batch_;  // (from_id, body) of this turn
  bool stopped_ = false;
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
