// The reading half of the receiver module: one reader per owl, and the
// follow loop that shows what the spool holds while the receiver fills it.

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "agent/perch_lock.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "qel/clock.h"
#include "qel/receiver.h"
#include "qel/spool.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// How often the spool is looked at when nothing arrives: rows that senders
// spooled themselves arrive without a word.
constexpr std::chrono::milliseconds PASS_INTERVAL{250};

std::string path_text(const fs::path& path) {
  return path_to_utf8(path).value_or("(a path that is not UTF-8)");
}

std::unexpected<AgentError> failure(std::string message) {
  return std::unexpected(AgentError{.code = AgentErrorCode::Failed, .message = std::move(message)});
}

AgentError output_failed() {
  return {.code = AgentErrorCode::OutputFailed, .message = "cannot write the output"};
}

struct Pass {
  std::int64_t read = 0;  // rows read
  std::int64_t shown = 0;
  std::int64_t last_id = 0;  // of the last row shown
  bool output_failed = false;
  std::optional<std::string> failure;  // a read or a mark
};

// Shows the pending rows after `after_id` of the spool `spool` has open
// (that of `perch`), at most `limit`, and then marks those shown. Read and
// mark go through the one connection, so the marks fall on the file the
// rows were read from even when another has taken its place meanwhile.
Pass show_rows(Spool& spool, const fs::path& perch, std::int64_t limit, std::int64_t after_id,
               const std::function<bool(const SpooledMessage&)>& show) {
  Pass pass;
  pass.last_id = after_id;
  auto rows = read_spool(spool, {.limit = limit, .after_id = after_id});
  if (!rows) {
    pass.failure = "cannot read " + path_text(perch / "spool.db") + ": " + to_string(rows.error());
    return pass;
  }
  pass.read = static_cast<std::int64_t>(rows->size());
  std::vector<std::int64_t> shown;
  for (const SpooledMessage& row : *rows) {
    if (!show(row)) {
      pass.output_failed = true;
      break;
    }
    shown.push_back(row.id);
    pass.last_id = row.id;
  }
  pass.shown = static_cast<std::int64_t>(shown.size());
  if (auto marked = mark_delivered(spool, shown); !marked)
    pass.failure = "cannot mark " + std::to_string(shown.size()) +
                   " messages delivered: " + to_string(marked.error());
  return pass;
}

std::string cannot_open(const fs::path& perch, const DbError& error) {
  return "cannot open " + path_text(perch / "spool.db") + ": " + to_string(error);
}

// follow_owl's reading side: shows, on the caller's thread, what the spool
// holds while a Follower fills it, the spool held open between passes.
class Showing {
 public:
  Showing(Follower& follower, const fs::path& perch, Spool prepared, std::int64_t limit,
          const FollowHandlers& handlers)
      : follower_(follower),
        perch_(perch),
        spool_file_(perch / "spool.db"),
        limit_(limit),
        handlers_(handlers) {
    hold(std::move(prepared));
  }

  // Keeps what arrived for the next catch_up, and the rows named live.
  void absorb(Arrivals&& arrivals) {
    live_ids_.insert(arrivals.stored.begin(), arrivals.stored.end());
    std::ranges::move(arrivals.unstored, std::back_inserter(unstored_));
    for (ListeningChange& change : arrivals.listening)
      if (change.failed) deferred_.push_back(std::move(change.failed->message));
  }

  // One look at the spool; true when it must be looked at again at once.
  bool pass() {
    // A file that moved keeps the marks made on it.
    auto fresh = refresh_spool(spool_);
    if (!fresh) {
      notice(cannot_open(perch_, fresh.error()));
      ++followed_.failed_passes;
      return false;
    }
    if (*fresh) note_file();
    const Pass pass = show_rows(spool_, perch_, limit_, last_id_,
                                [this](const SpooledMessage& row) { return show_stored(row); });
    unfolded_ = unfolded_ || pass.shown > 0;
    limit_ = -1;
    followed_.shown += pass.shown;
    last_id_ = pass.last_id;
    output_failed_ = pass.output_failed;
    if (pass.failure) {
      notice(*pass.failure);
      ++followed_.failed_passes;
      release_spool(spool_);  // opened anew by the next pass
    } else if (pass.read == 0 && last_id_ > 0) {
      // Rows deleted and their ids begun again within the file.
      auto highest = last_spool_id(spool_);
      if (highest && *highest < last_id_) {
        last_id_ = 0;
        return true;
      }
    }
    return false;
  }

  // Tells the notices the receiver's threads left and shows the frames
  // they could not store.
  void catch_up() {
    for (const std::string& text : std::exchange(deferred_, {})) notice(text);
    for (const SpooledMessage& message : std::exchange(unstored_, {})) {
      if (output_failed_) return;
      output_failed_ = !handlers_.show(message, true);
      if (!output_failed_) ++followed_.shown;
    }
  }

  // The marks of a burst are folded back once it is over.
  void fold_marks() {
    if (!unfolded_) return;
    fold_spool(spool_);
    unfolded_ = false;
  }

  bool output_failed() const { return output_failed_; }
  const Followed& followed() const { return followed_; }

 private:
  void notice(std::string_view text) const {
    if (handlers_.on_notice) handlers_.on_notice(text);
  }

  // A file put in the place of the spool is another file, and is followed
  // from its start, since its ids begin again.
  void hold(Spool spool) {
    spool_ = std::move(spool);
    note_file();
  }
  void note_file() {
    if (auto now = file_identity(spool_file_); now != identity_) {
      identity_ = now;
      last_id_ = 0;
    }
  }

  bool show_stored(const SpooledMessage& row) {
    auto named = [&] { return live_ids_.erase(row.id) > 0; };
    bool live = named();
    if (!live) {
      absorb(follower_.take_arrivals());
      live = named();
    }
    if (!live) {
      // A row the receiver committed a moment ago may not be named yet.
      follower_.wait_for_stored_reports();
      absorb(follower_.take_arrivals());
      live = named();
    }
    return handlers_.show(row, live);
  }

  Follower& follower_;
  const fs::path perch_;
  const fs::path spool_file_;
  std::int64_t limit_;
  const FollowHandlers& handlers_;
  Spool spool_;                           // a SpoolUse::Marks one
  std::optional<FileIdentity> identity_;  // of the file last_id_ is of
  bool unfolded_ = false;                 // marks committed since the WAL was last folded
  std::int64_t last_id_ = 0;
  bool output_failed_ = false;
  Followed followed_;
  std::set<std::int64_t> live_ids_;       // rows the receiver stored, not yet shown
  std::vector<SpooledMessage> unstored_;  // received, but their append failed
  // Said on this thread: the storing thread never waits on the host's output.
  std::vector<std::string> deferred_;
};

}  // namespace

struct Follower::State {
  State(const fs::path& perch_dir, Receiver socket, Registration registered, std::string bound,
        FollowerHandlers given)
      : perch(perch_dir),
        handlers(std::move(given)),
        receiver(std::move(socket)),
        registration(std::move(registered)),
        address(std::move(bound)) {}

  // Changes `arrivals` under the lock, then tells the caller.
  template <typename Change>
  void arrive(Change change) {
    {
      std::lock_guard lock(mutex);
      change(arrivals);
    }
    arrived.notify_one();
    if (handlers.on_arrival) handlers.on_arrival();
  }

  // Keeps the registration in step with the receiver: it stops listening
  // while it cannot store, and listens anew once it can.
  bool relisten(std::optional<std::string_view> at) {
    ListeningChange change;
    if (at) {
      auto claimed = registration.claim_again(*at);
      if (claimed)
        change.address = std::string(*at);
      else
        change.failed = std::move(claimed.error());
    } else if (auto released = registration.release(); !released) {
      change.failed = std::move(released.error());
    }
    const bool go_on = !change.failed;
    arrive([&](Arrivals& a) { a.listening.push_back(std::move(change)); });
    return go_on;
  }

  void serve(const ReceiveOptions& options) {
    ReceiveHandlers receiving;
    receiving.on_notice = handlers.on_notice;
    receiving.should_stop = [this] {
      return stopping.load() || (handlers.should_stop && handlers.should_stop());
    };
    receiving.on_listening = [this](std::optional<std::string_view> at) { return relisten(at); };
    // Unregistered before the receiver closes its listener, so that senders
    // spool meanwhile.
    receiving.on_stopping = [this] { (void)relisten(std::nullopt); };
    receiving.on_message = [this](const FramedMessage& message, std::optional<std::int64_t> id) {
      arrive([&](Arrivals& a) {
        if (id)
          a.stored.push_back(*id);
        else
          a.unstored.push_back(
              {0, std::string(message.from_id), std::string(message.body), unix_seconds_now()});
        ++a.count;
      });
      return true;
    };
    ReceiveOptions receive = options;
    receive.durable_perch = perch;
    serving = std::thread([this, receive = std::move(receive), receiving = std::move(receiving)] {
      auto result = serve_frames(*receiver, receive, receiving);
      arrive([&](Arrivals&) {
        served = std::move(result);
        ended = true;
      });
    });
  }

  Arrivals take() {
    Arrivals taken = std::exchange(arrivals, {});
    taken.ended = ended;
    return taken;
  }

  const fs::path perch;
  const FollowerHandlers handlers;
  Receiver receiver;
  Registration registration;  // on the serving thread while it runs
  const std::string address;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable arrived;
  Arrivals arrivals;  // under `mutex`, and the two below
  bool ended = false;
  std::expected<void, AgentError> served;
  std::thread serving;
};

std::expected<Follower, AgentError> Follower::start(std::string_view owl_id,
                                                    const fs::path& perch_dir,
                                                    const FollowOptions& options,
                                                    FollowerHandlers handlers) {
  const std::optional<SocketAddress> address = parse_socket_address(options.address);
  if (!address) return failure("not a numeric address and port: " + options.address);
  auto receiver = open_receiver(*address);
  if (!receiver)
    return std::unexpected(AgentError{.code = AgentErrorCode::ListenFailed,
                                      .message = "cannot listen on " + options.address + ": " +
                                                 describe_error(receiver.error()),
                                      .io = receiver.error()});
  auto bound = receiver_address(**receiver);
  if (!bound)
    return std::unexpected(
        AgentError{.code = AgentErrorCode::Failed,
                   .message = "cannot read the address the listener is bound to: " +
                              describe_error(bound.error()),
                   .io = bound.error()});
  auto registration = Registration::claim(owl_id, *bound, options.owlery);
  if (!registration) return std::unexpected(std::move(registration.error()));
  auto state = std::make_unique<State>(perch_dir, std::move(*receiver), std::move(*registration),
                                       std::move(*bound), std::move(handlers));
  state->serve(options.receive);
  return Follower(std::move(state));
}

Follower::Follower(std::unique_ptr<State> state) : state_(std::move(state)) {}
Follower::Follower(Follower&& other) noexcept = default;

Follower& Follower::operator=(Follower&& other) noexcept {
  if (this != &other) {
    if (state_) (void)stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Follower::~Follower() {
  if (state_) (void)stop();
}

const std::string& Follower::address() const { return state_->address; }

Arrivals Follower::take_arrivals() {
  std::lock_guard lock(state_->mutex);
  return state_->take();
}

Arrivals Follower::wait_arrivals(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait_until(lock, deadline,
                             [&] { return !state_->arrivals.empty() || state_->ended; });
  return state_->take();
}

void Follower::wait_for_stored_reports() { qel::wait_for_stored_reports(*state_->receiver); }

bool Follower::catch_up(std::chrono::steady_clock::time_point deadline) {
  return qel::catch_up(*state_->receiver, deadline);
}

std::expected<void, AgentError> Follower::stop() {
  state_->stopping = true;
  if (state_->serving.joinable()) {
    state_->serving.join();
    // Where the receiver gave up before its stop, the row is still there.
    if (auto released = state_->registration.release(); !released)
      state_->arrive([&](Arrivals& a) {
        a.listening.push_back({{}, std::move(released.error())});
      });
  }
  std::lock_guard lock(state_->mutex);
  return state_->served;
}

std::expected<std::int64_t, AgentError> show_pending(const fs::path& perch_dir, std::int64_t limit,
                                                     const ShowMessage& show,
                                                     std::chrono::milliseconds lock_wait) {
  if (!path_exists(perch_dir)) return 0;  // reading creates no perch
  auto lock = lock_perch_file(perch_dir, READER_LOCK_FILE, lock_wait);
  if (!lock) return std::unexpected(lock.error());
  if (!path_exists(perch_dir / "spool.db")) return 0;
  auto spool = hold_spool(perch_dir);
  if (!spool) return failure(cannot_open(perch_dir, spool.error()));
  const Pass pass = show_rows(*spool, perch_dir, limit, 0,
                              [&](const SpooledMessage& row) { return show(row, false); });
  if (pass.failure) return failure(*pass.failure);
  if (pass.output_failed) return std::unexpected(output_failed());
  return pass.shown;
}

std::expected<Followed, AgentError> follow_owl(std::string_view owl_id, const fs::path& perch_dir,
                                               const FollowOptions& options,
                                               const FollowHandlers& handlers) {
  auto stop_asked = [&] { return handlers.should_stop && handlers.should_stop(); };
  // Open: ready to store before anyone is told where to send, so that an
  // owl whose spool cannot be made is refused before it is registered; and
  // the one reader.
  auto spool = hold_spool(perch_dir, SpoolUse::Marks);
  if (!spool)
    return failure("cannot prepare the spool of " + std::string(owl_id) + ": " +
                   to_string(spool.error()));
  auto lock = lock_perch_file(perch_dir, READER_LOCK_FILE, options.lock_wait);
  if (!lock) return std::unexpected(lock.error());
  // Register: listening, and named in the registry.
  auto follower = Follower::start(
      owl_id, perch_dir, options,
      {.on_notice = handlers.on_notice, .should_stop = stop_asked, .on_arrival = {}});
  if (!follower) return std::unexpected(std::move(follower.error()));
  if (handlers.on_listening) handlers.on_listening(follower->address());
  // Show what is pending, then serve arrivals: a look at the spool after
  // each, and every PASS_INTERVAL for rows that senders spooled themselves.
  Showing showing(*follower, perch_dir, std::move(*spool), options.limit, handlers);
  bool wait = false;
  bool moved = false;
  while (!showing.output_failed() && !stop_asked()) {
    if (wait) {
      Arrivals arrivals = follower->wait_arrivals(std::chrono::steady_clock::now() + PASS_INTERVAL);
      const bool woken = !arrivals.empty();
      const bool ended = arrivals.ended;
      showing.absorb(std::move(arrivals));
      if (ended) break;
      if (!woken) showing.fold_marks();
      // The spool read stays the one checked; a path that leads elsewhere
      // now (the home renamed away, another tree put in its place) is not
      // followed there.
      if (!woken && held_dir_moved(perch_dir)) {
        moved = true;
        break;
      }
    }
    wait = !showing.pass();
    showing.catch_up();
  }
  // Stop: unregistered, and what came in last shown: first the frames that
  // are nowhere else, then what the spool took since the last pass.
  auto served = follower->stop();
  showing.absorb(follower->take_arrivals());
  showing.catch_up();
  for (bool again = !showing.output_failed(); again;)
    again = showing.pass() && !showing.output_failed();
  if (moved)
    return failure("stopped: the way to " + path_to_utf8(perch_dir).value_or(perch_dir.string()) +
                   " no longer leads to the perch checked when following began");
  if (!served) {
    const AgentError& e = served.error();
    if (e.code == AgentErrorCode::Unstored)
      return failure(std::to_string(e.count) + " received " +
                     (e.count == 1 ? "message was" : "messages were") +
                     " printed but not stored: " + to_string(*e.cause));
    return std::unexpected(e);
  }
  if (showing.output_failed()) return std::unexpected(output_failed());
  return showing.followed();
}

}  // namespace qel
