#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/net.h"
#include "qel/clock.h"
#include "qel/receiver.h"
#include "qel/spool.h"
#include "qel/sync_offer.h"
#include "qel/unverified.h"

namespace qel {
namespace fs = std::filesystem;

struct ReceiverSocket {
  TcpServer server;       // null while the receiver takes no connections
  SocketAddress address;  // where it is bound
  // Held by the storing thread from before each commit until on_message has
  // seen the batch; see wait_for_stored_reports.
  std::mutex reporting;
  // Catching up (catch_up), under `catching`: the tickets asked for, the
  // last one whose frames on_message has seen, and where the serving
  // thread can be woken (nullopt while it does not listen).
  std::mutex catching;
  std::condition_variable caught;
  std::uint64_t asked = 0;
  std::uint64_t reached = 0;
  std::optional<SocketAddress> wake_at;
  bool ended = false;  // serving has ended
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
// holds a frame its sender counts as sent, which a kill of the receiver
// loses; but a full queue drops the next SYNs, and those senders wait out a
// 1 s retransmission. At steady rates the queue stays nearly empty whatever
// its length, so a kill loses about the same at 64 as at 4096; in a burst
// only the full length kept every send from waiting (docs/performance.md).
constexpr int BACKLOG = 4096;

// A storing thread that outlives the spool's busy time-out is waited for
// no longer; reading then goes on beyond UNSTORED.
constexpr std::chrono::seconds STORE_WAIT{30};
// Frames read and not yet committed, which a crash of the receiver loses
// just as it loses those in the accept queue. Reading fills the next
// transaction while one commits: at 64 the burst rate fell by a fifth
// (bench/receiver_bench.cpp), at 256 it is what it was unbounded.
constexpr std::size_t UNSTORED = 256;
// While appends fail, the frames already shown are tried again this often.
constexpr std::chrono::milliseconds STORE_RETRY{500};
// The storing thread folds the WAL back after this long without a frame.
constexpr std::chrono::milliseconds FOLD_AFTER{100};

// Notices waiting for a host that is slower than they come.
constexpr std::size_t NOTICE_QUEUE = 64;
// At a stop, the listener stays open this long after the host has
// unregistered, for senders that looked its address up just before; then
// the connections it took are read to their ends for at most STOP_DRAIN.
constexpr std::chrono::milliseconds STOP_GRACE{200};
constexpr std::chrono::milliseconds STOP_DRAIN{1000};
// Refusals of one cause are told at most this often.
constexpr std::chrono::seconds REFUSAL_NOTICE_EVERY{1};
// A catch_up's connection to its own listener, which only a full accept
// queue delays.
constexpr std::chrono::milliseconds WAKE_CONNECT{1000};

// (from_id, body) of received frames.
using Batch = std::vector<std::pair<std::string, std::string>>;

struct Connection {
  TcpStream stream;
  FrameDecoder decoder;
  Clock::time_point last_byte;
  bool refused = false;     // sent a frame of length 0
  bool unverified = false;  // its sender had closed before its owner could be told
};

// Hands what it is given to `take` on a thread of its own, so that the
// thread that posts never waits for it: at most `bound` wait, and an item
// past the bound stays with its poster and is counted, for the next take.
template <typename T>
class Drain {
 public:
  using Take = std::function<void(std::vector<T>& items, std::size_t refused)>;

  Drain(std::size_t bound, Take take) : bound_(bound), take_(std::move(take)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Drain() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  // Takes `item` for the thread; false past the bound, leaving it as it is.
  bool post(T& item) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= bound_) {
        ++refused_;
        return false;
      }
      queue_.push_back(std::move(item));
    }
    changed_.notify_one();
    return true;
  }

 private:
  // What was posted before the close is taken before the thread ends.
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return !queue_.empty() || refused_ > 0 || closing_; });
      if (queue_.empty() && refused_ == 0) return;
      std::vector<T> items = std::exchange(queue_, {});
      const std::size_t refused = std::exchange(refused_, 0);
      lock.unlock();
      take_(items, refused);
      items.clear();
      lock.lock();
    }
  }

  const std::size_t bound_;
  const Take take_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> queue_;
  std::size_t refused_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

// Hands notices to the host, so that no reading or storing thread waits
// for the host's output; those past the queue are dropped, and a later
// notice says how many.
class Notices {
 public:
  explicit Notices(const std::function<void(std::string_view)>& on_notice) {
    if (!on_notice) return;
    drain_.emplace(NOTICE_QUEUE,
                   [&on_notice](std::vector<std::string>& texts, std::size_t dropped) {
                     for (const std::string& text : texts) on_notice(text);
                     if (dropped > 0)
                       on_notice(std::to_string(dropped) + (dropped == 1 ? " notice" : " notices") +
                                 " dropped while the output was slow");
                   });
  }

  void post(std::string text) {
    if (drain_) (void)drain_->post(text);
  }

 private:
  std::optional<Drain<std::string>> drain_;
};

// Closing a connection costs about as much as taking and reading it: the
// kernel runs the teardown of both ends of a loopback connection in the
// closing thread. Connections that have ended are therefore closed on a
// thread of their own, so that reading goes on meanwhile; beyond
// CLOSE_QUEUE waiting (each holds a descriptor) they are closed at once.
constexpr std::size_t CLOSE_QUEUE = 256;

class Closer {
 public:
  void post(TcpStream stream) { (void)drain_.post(stream); }  // else closed here as it goes

 private:
  Drain<TcpStream> drain_{CLOSE_QUEUE,
                          [](std::vector<TcpStream>& ended, std::size_t) { ended.clear(); }};
};

// Refused connections, and frames kept apart, told at most once a second
// for each cause: another account that connects over and over would
// otherwise fill the host's output with one line a connection. The first of
// a cause is told at once; the rest are counted and told together once the
// second has passed.
class Refusals {
 public:
  // The notice for `count` events of `cause`, the last `seconds` of them
  // counted since the previous notice (0 for the first).
  using Wording = std::string (*)(const std::string& cause, std::size_t count,
                                  std::int64_t seconds);

  Refusals(Notices& notices, Wording wording) : notices_(notices), wording_(wording) {}

  void add(const std::string& cause, Clock::time_point now, std::size_t count = 1) {
    Tally& tally = tallies_[cause];
    tally.untold += count;
    if (!tally.told_once || now - tally.told >= REFUSAL_NOTICE_EVERY) tell(cause, tally, now);
  }

  // Tells the counts that are due; with `all`, every count left.
  void flush(Clock::time_point now, bool all = false) {
    for (auto& [cause, tally] : tallies_)
      if (tally.untold > 0 && (all || now - tally.told >= REFUSAL_NOTICE_EVERY))
        tell(cause, tally, now);
  }

 private:
  struct Tally {
    std::size_t untold = 0;
    bool told_once = false;
    Clock::time_point told{};
  };

  void tell(const std::string& cause, Tally& tally, Clock::time_point now) {
    const std::int64_t seconds =
        tally.told_once ? std::chrono::ceil<std::chrono::seconds>(now - tally.told).count() : 0;
    notices_.post(wording_(cause, tally.untold, seconds));
    tally.untold = 0;
    tally.told_once = true;
    tally.told = now;
  }

  Notices& notices_;
  Wording wording_;
  std::map<std::string, Tally> tallies_;
};

// "refused a connection <cause>", "refused 3 connections <cause> (in the
// last 1 s)".
std::string refused_wording(const std::string& cause, std::size_t count, std::int64_t seconds) {
  if (count == 1) return "refused a connection " + cause;
  return "refused " + std::to_string(count) + " connections " + cause + " (in the last " +
         std::to_string(seconds) + " s)";
}

// `cause` is the owl's id: "kept 3 frames whose sender had closed before it
// could be told (in the last 1 s); see qel recv --unverified OWL".
std::string kept_wording(const std::string& owl, std::size_t count, std::int64_t seconds) {
  std::string text = count == 1 ? std::string("kept a frame whose sender")
                                : "kept " + std::to_string(count) + " frames whose sender";
  text += " had closed before it could be told";
  if (count > 1 && seconds > 0) text += " (in the last " + std::to_string(seconds) + " s)";
  return text + "; see qel recv --unverified " + owl;
}

// As kept_wording, for frames not kept since the perch holds its bound.
std::string full_wording(const std::string& owl, std::size_t count, std::int64_t seconds) {
  std::string text = count == 1 ? std::string("dropped a frame whose sender")
                                : "dropped " + std::to_string(count) + " frames whose sender";
  text += " had closed before it could be told, as " + owl + " keeps " +
          std::to_string(MAX_UNVERIFIED_FRAMES) + " frames or " +
          std::to_string(MAX_UNVERIFIED_BYTES >> 20) + " MiB of them at most";
  if (count > 1 && seconds > 0) text += " (in the last " + std::to_string(seconds) + " s)";
  return text + "; see qel recv --unverified " + owl;
}

// Frames handed over without a spool id that could not be stored.
AgentError unstored_error(std::size_t count, const DbError& cause) {
  return {.code = AgentErrorCode::Unstored,
          .message = std::to_string(count) + " received " +
                     (count == 1 ? "message was" : "messages were") +
                     " shown but not stored: " + to_string(cause),
          .cause = cause,
          .count = count};
}

class Server {
 public:
  Server(ReceiverSocket& receiver, const ReceiveOptions& options, const ReceiveHandlers& handlers)
      : receiver_(receiver), options_(options), handlers_(handlers), notices_(handlers.on_notice) {}

  std::expected<void, AgentError> run() {
    {
      std::lock_guard lock(receiver_.catching);
      receiver_.ended = false;
      receiver_.wake_at = receiver_.server ? std::optional(receiver_.address) : std::nullopt;
    }
    std::thread storing;
    if (options_.durable_perch) storing = std::thread([this] { store_loop(); });
    auto served = serve();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (storing.joinable()) storing.join();
    {
      std::lock_guard lock(receiver_.catching);
      receiver_.ended = true;
      receiver_.wake_at.reset();
    }
    receiver_.caught.notify_all();
    tell_kept(Clock::now(), true);
    if (!served)
      return std::unexpected(
          AgentError{.code = AgentErrorCode::ListenFailed,
                     .message = "cannot accept connections: " + describe_error(served.error()),
                     .io = served.error()});
    if (unstored_result_) return std::unexpected(*unstored_result_);
    return {};
  }

 private:
  std::expected<void, std::error_code> serve() {
    while (!stopped_ && !should_stop()) {
      if (!follow_storing()) break;
      // A catch_up asked before this turn's wait is passed on once a turn
      // has read all that the kernel held for the receiver.
      // With every connection taken, what waits in the kernel waits for one
      // to end: the turn then waits as any other rather than spin.
      const std::uint64_t asked = tickets_asked();
      const bool catching = asked > passed_;
      const bool full = connections_.size() >= max_connections();
      auto gathered = gather(catching && !full ? std::chrono::milliseconds(0) : wait_time());
      if (!gathered) {
        refusals_.flush(Clock::now(), true);
        return gathered;
      }
      hand_over();
      if (catching && turn_whole_) pass_ticket(asked);
      const Clock::time_point now = Clock::now();
      close_idle(now);
      refusals_.flush(now);
      tell_kept(now);
    }
    if (!given_up()) drain_for_stop();
    refusals_.flush(Clock::now(), true);
    return {};
  }

  bool given_up() {
    std::lock_guard lock(mutex_);
    return unstored_result_.has_value();
  }

  std::uint64_t tickets_asked() {
    std::lock_guard lock(receiver_.catching);
    return receiver_.asked;
  }

  void set_wake_at(std::optional<SocketAddress> at) {
    std::lock_guard lock(receiver_.catching);
    receiver_.wake_at = at;
  }

  // What this turn read has been handed over: the ticket is reached once
  // on_message has seen it, in durable mode after the storing thread's next
  // commit.
  void pass_ticket(std::uint64_t ticket) {
    passed_ = ticket;
    if (!options_.durable_perch) return reach(ticket);
    {
      std::lock_guard lock(mutex_);
      ticket_ = ticket;
    }
    wake_.notify_one();
  }

  void reach(std::uint64_t ticket) {
    {
      std::lock_guard lock(receiver_.catching);
      receiver_.reached = std::max(receiver_.reached, ticket);
    }
    receiver_.caught.notify_all();
  }

  // A sender counts its frame as sent once the kernel has taken it, so a
  // stop loses nothing the kernel holds for the listener: the host
  // unregisters first, so that senders turn to the spool; the listener
  // takes connections for STOP_GRACE more, from senders that looked its
  // address up just before; then it takes what waits and closes, and every
  // connection is read to its end (a sender closes once its frame is out)
  // within STOP_DRAIN. What is read is handed over as always.
  void drain_for_stop() {
    {
      std::lock_guard lock(handlers_mutex_);
      if (handlers_.on_stopping) handlers_.on_stopping();
    }
    const Clock::time_point grace_end = Clock::now() + STOP_GRACE;
    const Clock::time_point deadline = grace_end + STOP_DRAIN;
    auto open = [this] {
      return std::ranges::any_of(connections_,
                                 [](const Connection& c) { return c.stream != nullptr; });
    };
    while (receiver_.server || open()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      if (receiver_.server && now >= grace_end) {
        (void)accept_waiting(now, true);
        receiver_.server.reset();
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          (receiver_.server ? grace_end : deadline) - now);
      if (!gather(std::min(wait_time(), left))) break;
      hand_over();
    }
    receiver_.server.reset();
  }

  // Closes the listening socket while appends fail, taking first what the
  // kernel holds for it, and opens it again once they succeed. False when
  // serving is to stop.
  bool follow_storing() {
    bool failing = false;
    {
      std::lock_guard lock(mutex_);
      if (unstored_result_) return false;
      failing = store_failing_;
    }
    if (failing && receiver_.server) {
      (void)accept_waiting(Clock::now(), true);
      receiver_.server.reset();
      set_wake_at(std::nullopt);
      std::lock_guard lock(handlers_mutex_);
      if (handlers_.on_listening) (void)handlers_.on_listening(std::nullopt);
    } else if (!failing && !receiver_.server) {
      auto server = tcp_listen(receiver_.address, BACKLOG);
      if (!server) {
        SocketAddress any_port = receiver_.address;
        any_port.port = 0;
        server = tcp_listen(any_port, BACKLOG);
      }
      if (!server) {
        notices_.post("cannot listen again: " + describe_error(server.error()));
        return true;
      }
      auto bound = tcp_server_address(**server);
      if (!bound) {
        notices_.post("cannot listen again: " + describe_error(bound.error()));
        return true;
      }
      receiver_.server = std::move(*server);
      receiver_.address = *parse_socket_address(*bound);
      set_wake_at(receiver_.address);
      std::lock_guard lock(handlers_mutex_);
      if (handlers_.on_listening && !handlers_.on_listening(*bound)) stopped_ = true;
    }
    return !stopped_;
  }

  // One turn: the waiting connections are accepted first, while there is
  // room, because each carries a frame its sender counts as sent and a full
  // queue makes the next senders wait out a SYN retransmission; then every
  // readable connection is read, new ones at once. What the turn read is
  // handed over at its end, so that storing follows reading closely.
  std::expected<void, std::error_code> gather(std::chrono::milliseconds wait) {
    std::erase_if(connections_, [](const Connection& c) { return !c.stream; });
    turn_whole_ = true;
    std::vector<TcpSocket*> sockets;
    for (Connection& c : connections_) sockets.push_back(c.stream.get());
    std::unique_ptr<bool[]> ready(new bool[sockets.size()]());
    // When full, the listening socket is not even asked: the kernel keeps
    // the next connections until one of these ends.
    TcpServerSocket* taking = connections_.size() < max_connections() && receiver_.server
                                  ? receiver_.server.get()
                                  : nullptr;
    if (receiver_.server && !taking) turn_whole_ = false;
    auto waited =
        tcp_wait_readable(taking, sockets, std::span<bool>(ready.get(), sockets.size()), wait);
    if (!waited) return std::unexpected(waited.error());
    const std::size_t known = connections_.size();
    const Clock::time_point now = Clock::now();
    if (*waited) {
      if (auto accepted = accept_waiting(now, false); !accepted) return accepted;
    }
    std::optional<std::size_t> room;  // asked for once there is something to read
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      if ((i < known && !ready[i]) || !connections_[i].stream) continue;
      if (!room) room = reading_room();
      if (batch_.size() + unverified_batch_.size() >= *room) {
        turn_whole_ = false;  // the rest wait in the kernel, as they would in the accept queue
        break;
      }
      read_from(connections_[i], now);
    }
    return {};
  }

  // Durable mode: how many frames this turn may read before the storing
  // thread has committed what it holds (UNSTORED in all, read and not yet
  // committed), waiting while there is no room, at most STORE_WAIT.
  std::size_t reading_room() {
    constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    if (!options_.durable_perch) return unbounded;
    std::unique_lock lock(mutex_);
    if (!room_.wait_for(lock, STORE_WAIT, [this] { return unstored_ < UNSTORED; }))
      return unbounded;
    return UNSTORED - unstored_;
  }

  std::size_t max_connections() const { return std::max<std::size_t>(options_.max_connections, 1); }

  bool should_stop() {
    std::lock_guard lock(handlers_mutex_);
    return handlers_.should_stop && handlers_.should_stop();
  }

  // Until the nearest idle deadline, and never longer than STOP_POLL.
  std::chrono::milliseconds wait_time() const {
    auto wait = STOP_POLL;
    const Clock::time_point now = Clock::now();
    for (const Connection& c : connections_) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(c.last_byte + options_.idle_timeout - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return wait;
  }

  void drop(Connection& c, const std::string& why) {
    if (c.decoder.pending_bytes() > 0)
      notices_.post(why + "; " + std::to_string(c.decoder.pending_bytes()) + " bytes dropped");
    close(c);
  }

  void close(Connection& c) {
    partial_bytes_ -= c.decoder.pending_bytes();
    closer_.post(std::move(c.stream));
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
      const std::size_t held = c.decoder.pending_bytes();
      auto fed = c.decoder.feed(std::string_view(chunk, **n),
                                [&](std::string_view payload) { collect(c, payload); });
      partial_bytes_ += c.decoder.pending_bytes();
      partial_bytes_ -= held;
      if (!fed) {
        notices_.post(to_string(fed.error()) + "; connection closed");
        close(c);
      } else if (c.refused) {
        // This system's sender never sends one; a stream of them would be
        // rows without end.
        notices_.post("refused a frame of length 0; connection closed");
        close(c);
      }
      if (partial_bytes_ > options_.partial_budget) close_largest_partial();
    }
    if (c.stream) turn_whole_ = false;  // its turn's bytes ran out first
  }

  void close_largest_partial() {
    auto largest = std::ranges::max_element(connections_, {}, [](const Connection& c) {
      return c.stream ? c.decoder.pending_bytes() : 0;
    });
    drop(*largest, "partial frames past the budget of " + std::to_string(options_.partial_budget) +
                       " bytes; the largest closed");
  }

  void collect(Connection& c, std::string_view payload) {
    if (payload.empty()) c.refused = true;
    if (c.refused) return;
    const FramedMessage message = parse_payload(payload);
    (c.unverified ? unverified_batch_ : batch_)
        .push_back({std::string(message.from_id), std::string(message.body)});
  }

  // Without a spool the host sees the frames at once. In durable mode they
  // go to the storing thread, and reading goes on while it commits, so that
  // the accept queue does not fill during an fsync; what is read but not
  // yet stored is bounded by UNSTORED, beyond which reading waits and the
  // kernel holds the senders.
  void hand_over() {
    if (batch_.empty() && unverified_batch_.empty()) return;
    if (!options_.durable_perch) {
      show(batch_, std::vector<std::optional<std::int64_t>>(batch_.size()));
      show_unverified(unverified_batch_);
    } else {
      std::unique_lock lock(mutex_);
      room_.wait_for(lock, STORE_WAIT, [this] { return unstored_ < UNSTORED; });
      unstored_ += batch_.size() + unverified_batch_.size();
      std::ranges::move(batch_, std::back_inserter(waiting_));
      std::ranges::move(unverified_batch_, std::back_inserter(waiting_unverified_));
      wake_.notify_one();
    }
    batch_.clear();
    unverified_batch_.clear();
  }

  // Every batch that has come in while the last one was committed goes into
  // the spool in one transaction, then the host sees it. A batch that cannot
  // be stored is shown without ids at once, since the host may be all that
  // is left of it, and is tried again (stored as delivered) until it goes in
  // or store_give_up has passed.
  void store_loop() {
    // Opened before the first frame, which would otherwise wait for it; one
    // that fails is tried again with each batch.
    Spool spool = spool_handle(*options_.durable_perch, SpoolUse::Stores);
    (void)refresh_spool(spool);
    Batch shown;  // shown to the host and not stored
    // Frames to keep apart, which no host may be shown instead: while they
    // cannot be kept, no connection is taken, and they are tried again
    // until store_give_up has passed or serving stops.
    UnverifiedStore kept_store(*options_.durable_perch);  // opened with the first of them
    Batch unkept;
    Clock::time_point unkept_since;
    std::optional<DbError> unkept_failure;
    Clock::time_point failing_since;
    std::optional<DbError> failure;
    bool unfolded = false;  // rows committed since the WAL was last folded
    std::unique_lock lock(mutex_);
    while (true) {
      auto something = [this] {
        return !waiting_.empty() || !waiting_unverified_.empty() || ticket_ > 0 || closing_;
      };
      if (!shown.empty() || !unkept.empty()) {
        wake_.wait_for(lock, STORE_RETRY, something);
      } else if (unfolded) {
        // A burst is stored first, and the WAL folded back once it is over.
        if (!wake_.wait_for(lock, FOLD_AFTER, something)) {
          lock.unlock();
          fold_spool(spool);
          unfolded = false;
          lock.lock();
          continue;
        }
      } else {
        wake_.wait(lock, something);
      }
      const bool closing = closing_;
      Batch batch = std::exchange(waiting_, {});
      Batch unverified = std::exchange(waiting_unverified_, {});
      const std::uint64_t ticket = std::exchange(ticket_, 0);
      lock.unlock();
      const std::size_t taken = batch.size() + unverified.size();
      std::ranges::move(unverified, std::back_inserter(unkept));
      if (!unkept.empty()) {
        if (auto kept = keep_apart(kept_store, unkept)) {
          kept_ += *kept;
          beyond_bound_ += unkept.size() - *kept;
          unkept.clear();
          unkept_failure.reset();
        } else {
          if (!unkept_failure) {
            unkept_since = Clock::now();
            notices_.post(
                "cannot keep frames whose sender had closed before it could be told, "
                "no longer taking connections: " +
                to_string(kept.error()));
          }
          unkept_failure = kept.error();
          if (closing || Clock::now() - unkept_since >= options_.store_give_up) {
            notices_.post("lost " + std::to_string(unkept.size()) +
                          " frames whose sender had closed before it could be told: " +
                          to_string(*unkept_failure));
            unkept.clear();
            unkept_failure.reset();
          }
        }
      }
      if (!batch.empty() || !shown.empty()) {
        auto stored = store(spool, shown, batch);
        if (stored) {
          unfolded = true;
          if (!shown.empty())
            notices_.post("stored " + std::to_string(shown.size()) +
                          " received messages that had been shown unstored");
          shown.clear();
          failure.reset();
        } else {
          if (!failure) {
            failing_since = Clock::now();
            notices_.post("cannot store received messages, no longer taking connections: " +
                          to_string(stored.error()));
          }
          failure = stored.error();
          show(batch, std::vector<std::optional<std::int64_t>>(batch.size()));
          std::ranges::move(batch, std::back_inserter(shown));
        }
      }
      if (ticket > 0) reach(ticket);
      lock.lock();
      unstored_ -= taken;
      room_.notify_one();
      store_failing_ = failure.has_value() || unkept_failure.has_value();
      if (!failure)
        unstored_result_.reset();
      else if (closing || Clock::now() - failing_since >= options_.store_give_up)
        unstored_result_ = unstored_error(shown.size(), *failure);  // serving stops
      if (closing && waiting_.empty() && waiting_unverified_.empty()) return;
    }
  }

  // Keeps `frames` in the perch's unverified.db on the held connection.
  // On success returns how many were kept, the rest being past the bound.
  std::expected<std::size_t, DbError> keep_apart(UnverifiedStore& kept, const Batch& frames) {
    std::vector<SpoolEntry> entries;
    for (const auto& [from_id, body] : frames) entries.push_back({from_id, body});
    return keep_unverified(kept, entries);
  }

  // Appends `shown` (as delivered) and then `batch` in one transaction on
  // the held connection, opening it again when it failed or the file was
  // replaced, and shows `batch` with its ids.
  std::expected<void, DbError> store(Spool& spool, const Batch& shown, const Batch& batch) {
    // Rows written to a file removed or renamed away would reach no reader.
    if (auto fresh = refresh_spool(spool); !fresh) return std::unexpected(std::move(fresh.error()));
    std::vector<SpoolEntry> entries;
    for (const auto& [from_id, body] : shown) entries.push_back({from_id, body, 0, true});
    for (const auto& [from_id, body] : batch) entries.push_back({from_id, body, 0, false});
    std::lock_guard reporting(receiver_.reporting);
    auto appended = append_messages(spool, entries);
    if (!appended) {
      release_spool(spool);
      return std::unexpected(std::move(appended.error()));
    }
    show(batch, std::vector<std::optional<std::int64_t>>(appended->begin() + shown.size(),
                                                         appended->end()));
    return {};
  }

  void show(const Batch& batch, const std::vector<std::optional<std::int64_t>>& ids) {
    std::lock_guard lock(handlers_mutex_);
    for (std::size_t i = 0; i < batch.size() && !stopped_; ++i)
      if (!handlers_.on_message({batch[i].first, batch[i].second}, ids[i])) stopped_ = true;
  }

  void show_unverified(const Batch& batch) {
    std::lock_guard lock(handlers_mutex_);
    for (std::size_t i = 0; i < batch.size() && !stopped_; ++i)
      if (!handlers_.on_unverified({batch[i].first, batch[i].second})) stopped_ = true;
  }

  // Tells what the storing thread has kept apart since the last call, and
  // what it could not keep for the bound.
  void tell_kept(Clock::time_point now, bool all = false) {
    if (const std::size_t kept = kept_.exchange(0)) kept_told_.add(owl_, now, kept);
    if (const std::size_t beyond = beyond_bound_.exchange(0)) full_told_.add(owl_, now, beyond);
    kept_told_.flush(now, all);
    full_told_.flush(now, all);
  }

  // A connection that has said nothing for the idle time-out is read once
  // more and then closed: only a partial frame is lost with it.
  void close_idle(Clock::time_point now) {
    for (Connection& c : connections_) {
      if (!c.stream || now - c.last_byte < options_.idle_timeout) continue;
      const Clock::time_point before = c.last_byte;
      read_from(c, now);
      if (c.stream && c.last_byte == before)
        drop(c, "connection idle for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout)
                            .count()) +
                    " s");
    }
    hand_over();
  }

  // Takes waiting connections while there is room (`all`: every one).
  std::expected<void, std::error_code> accept_waiting(Clock::time_point now, bool all) {
    while (all || connections_.size() < max_connections()) {
      auto stream = tcp_accept(*receiver_.server);
      if (!stream) return std::unexpected(stream.error());
      if (!*stream) return {};
      if (!all && connections_.size() + 1 >= max_connections()) turn_whole_ = false;
      const Peer peer = tell_peer(**stream);
      if (peer == Peer::Refused) continue;
      connections_.push_back(Connection{std::move(*stream), FrameDecoder(options_.max_payload), now,
                                        false, peer == Peer::Unverified});
    }
    return {};
  }

  enum class Peer { Ours, Unverified, Refused };

  // Only the user's own processes may hand this owl a message: anything
  // another account sends is refused unread. Where the system keeps no
  // owners (Wine) there is no one to tell apart. A sender that wrote its
  // frame and closed before it was taken has left only an entry no one
  // owns, or, once that has expired (60 s on Linux, sooner when the
  // kernel's table of them is full), nothing: on a loopback listener a pair
  // that no socket holds can come from nowhere but such a sender. Its
  // frame, already in our buffer, is read and kept apart for the user to
  // judge, where there is somewhere to keep it.
  Peer tell_peer(const TcpSocket& stream) {
    auto owner = tcp_peer_owner(stream);  // asked once: the notice names the peer
    if (owner && owner->ours) return Peer::Ours;
    if (!owner && owner.error() == std::errc::function_not_supported) return Peer::Ours;
    const bool closed =
        !owner &&
        (owner.error() == std::errc::no_such_process ||
         (owner.error() == std::errc::no_such_file_or_directory && is_loopback(receiver_.address)));
    if (closed && (options_.durable_perch || handlers_.on_unverified)) return Peer::Unverified;
    refusals_.add(owner ? "from " + owner->account + ", not this user"
                        : "whose owner cannot be told: " + describe_error(owner.error()),
                  Clock::now());
    return Peer::Refused;
  }

  ReceiverSocket& receiver_;
  const ReceiveOptions& options_;
  const ReceiveHandlers& handlers_;
  std::vector<Connection> connections_;  // oldest first
  std::size_t partial_bytes_ = 0;        // held by the decoders of open connections
  Batch batch_;                          // read in this turn
  Batch unverified_batch_;               // read in this turn from connections marked unverified
  bool turn_whole_ = true;               // this turn read all that was waiting
  std::uint64_t passed_ = 0;             // the last catch_up ticket handed over
  std::atomic<bool> stopped_ = false;
  // on_message, should_stop and on_listening are called one at a time.
  std::mutex handlers_mutex_;
  // Between reading and the storing thread.
  std::mutex mutex_;
  std::condition_variable wake_;  // something to store, or closing
  std::condition_variable room_;  // unstored_ fell
  Batch waiting_;
  Batch waiting_unverified_;
  std::size_t unstored_ = 0;  // handed over and not yet shown
  std::uint64_t ticket_ = 0;  // a catch_up's, for the commit after what is handed over
  bool closing_ = false;
  bool store_failing_ = false;
  std::optional<AgentError> unstored_result_;
  Closer closer_;
  Notices notices_;  // joined after the storing thread, before the members above
  Refusals refusals_{notices_, refused_wording};
  // Frames kept apart, counted by the storing thread and told by this one.
  std::atomic<std::size_t> kept_{0};
  std::atomic<std::size_t> beyond_bound_{0};
  const std::string owl_ = options_.durable_perch
                               ? path_to_utf8(options_.durable_perch->filename()).value_or("OWL")
                               : std::string();
  Refusals kept_told_{notices_, kept_wording};
  Refusals full_told_{notices_, full_wording};
};

}  // namespace

std::expected<Receiver, std::error_code> open_receiver(const SocketAddress& address) {
  auto server = tcp_listen(address, BACKLOG);
  if (!server) return std::unexpected(server.error());
  auto bound = tcp_server_address(**server);
  if (!bound) return std::unexpected(bound.error());
  Receiver receiver(new ReceiverSocket);
  receiver->server = std::move(*server);
  receiver->address = *parse_socket_address(*bound);
  receiver->wake_at = receiver->address;
  return receiver;
}

std::expected<std::string, std::error_code> receiver_address(const ReceiverSocket& receiver) {
  if (!receiver.server) return std::unexpected(std::make_error_code(std::errc::not_connected));
  return tcp_server_address(*receiver.server);
}

std::expected<void, AgentError> serve_frames(ReceiverSocket& receiver,
                                             const ReceiveOptions& options,
                                             const ReceiveHandlers& handlers) {
  return Server(receiver, options, handlers).run();
}

void wait_for_stored_reports(ReceiverSocket& receiver) { std::lock_guard lock(receiver.reporting); }

bool catch_up(ReceiverSocket& receiver, Clock::time_point deadline) {
  std::uint64_t ticket = 0;
  std::optional<SocketAddress> wake_at;
  {
    std::lock_guard lock(receiver.catching);
    if (receiver.ended) return false;
    ticket = ++receiver.asked;
    wake_at = receiver.wake_at;
  }
  // The serving thread may be in a wait of up to STOP_POLL with nothing to
  // read: a connection wakes it. It stays open until the wait ends, since
  // one closed before it is taken would have no owner to tell.
  TcpStream wake;
  if (wake_at) {
    if (std::ranges::all_of(wake_at->ip, [](std::uint8_t b) { return b == 0; })) {
      // Bound to every address: reached through the loopback one.
      if (wake_at->is_v6)
        wake_at->ip[15] = 1;
      else
        wake_at->ip = {127, 0, 0, 1};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0)
      if (auto stream = tcp_connect(*wake_at, std::min(left, WAKE_CONNECT)))
        wake = std::move(*stream);
  }
  std::unique_lock lock(receiver.catching);
  receiver.caught.wait_until(lock, deadline,
                             [&] { return receiver.reached >= ticket || receiver.ended; });
  return receiver.reached >= ticket;
}

Registration::Registration(std::string_view owl_id, const fs::path& owlery)
    : owl_(owl_id),
      owlery_(owlery),
      pid_(current_pid()),
      started_(now_text(std::chrono::system_clock::now())) {}

std::expected<Registration, AgentError> Registration::claim(std::string_view owl_id,
                                                            std::string_view address,
                                                            const fs::path& owlery) {
  Registration registration(owl_id, owlery);
  auto claimed = registration.claim_again(address);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return registration;
}

Registration::Registration(Registration&& other) noexcept
    : owl_(std::move(other.owl_)),
      owlery_(std::move(other.owlery_)),
      pid_(other.pid_),
      started_(std::move(other.started_)),
      address_(std::exchange(other.address_, std::nullopt)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    (void)release();
    owl_ = std::move(other.owl_);
    owlery_ = std::move(other.owlery_);
    pid_ = other.pid_;
    started_ = std::move(other.started_);
    address_ = std::exchange(other.address_, std::nullopt);
  }
  return *this;
}

Registration::~Registration() { (void)release(); }

std::expected<void, AgentError> Registration::claim_again(std::string_view address) {
  if (address_ == address) return {};
  if (auto released = release(); !released) return released;
  auto registered = register_owl(owl_, address, pid_, started_, owlery_);
  if (!registered) return registered;
  address_ = std::string(address);
  return {};
}

std::expected<void, AgentError> Registration::release() {
  if (!address_) return {};
  const std::string address = *std::exchange(address_, std::nullopt);
  auto removed = unregister_owl(owl_, address, pid_, owlery_);
  if (removed) return {};
  return std::unexpected(AgentError{.code = AgentErrorCode::RegistryFailed,
                                    .message = "cannot remove the registry row of " + owl_ + ": " +
                                               to_string(removed.error()),
                                    .cause = std::move(removed.error())});
}

}  // namespace qel
