// The reading half of the receiver module: one reader per owl, and the
// follow loop that shows what the spool holds while the receiver fills it.

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qel/clock.h"
#include "agent/perch_lock.h"
#include "common/db.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "qel/receiver.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// How often the spool is looked at when nothing arrives: rows that senders
// spooled themselves arrive without a word.
constexpr std::chrono::milliseconds PASS_INTERVAL{250};

std::string path_text(const fs::path& path) {
  return path_to_utf8(path).value_or("(a path that is not UTF-8)");
}

std::unexpected<ReadError> failure(std::string message) {
  return std::unexpected(ReadError(ReadFailure{std::move(message)}));
}

struct Pass {
  std::int64_t read = 0;  // rows read
  std::int64_t shown = 0;
  std::int64_t last_id = 0;  // of the last row shown
  bool output_failed = false;
  std::optional<std::string> failure;  // a read or a mark
};

// Shows the pending rows after `after_id` of the spool `db` has open (that
// of `perch`), at most `limit`, and then marks those shown. Read and mark go
// through the one connection, so the marks fall on the file the rows were
// read from even when another has taken its place meanwhile.
Pass show_rows(sqlite3* db, const fs::path& perch, std::int64_t limit, std::int64_t after_id,
               const std::function<bool(const SpooledMessage&)>& show) {
  Pass pass;
  pass.last_id = after_id;
  auto rows = read_spool(db, {.limit = limit, .after_id = after_id});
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
  if (auto marked = mark_delivered(db, shown); !marked)
    pass.failure = "cannot mark " + std::to_string(shown.size()) +
                   " messages delivered: " + to_string(marked.error());
  return pass;
}

std::string cannot_open(const fs::path& perch, const DbError& error) {
  return "cannot open " + path_text(perch / "spool.db") + ": " + to_string(error);
}

// Serves the receiver on a thread of its own and shows, on this one, what
// the spool holds, until a stop or a failed output. `relisten` keeps the
// registration in step with the receiver, which stops listening while it
// cannot store (ReceiveHandlers::on_listening); what went wrong doing so it
// puts into its second argument.
using Relisten = std::function<bool(std::optional<std::string_view> address, std::string& notice)>;

std::expected<Followed, ReadError> serve_and_show(ReceiverSocket& receiver,
                                                  const fs::path& perch, Db prepared,
                                                  const FollowOptions& options,
                                                  const FollowHandlers& handlers,
                                                  const Relisten& relisten) {
  auto stop_asked = [&] { return handlers.should_stop && handlers.should_stop(); };
  auto notice = [&](std::string_view text) {
    if (handlers.on_notice) handlers.on_notice(text);
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::uint64_t arrivals = 0;  // the handovers so far, under `mutex`
  bool serving_done = false;   // under `mutex`
  std::set<std::int64_t> live_ids;
  std::vector<SpooledMessage> unstored;  // received, but their append failed
  // Said on this thread: the storing thread never waits on the host's output.
  std::vector<std::string> deferred;
  std::atomic<bool> printer_done{false};

  ReceiveHandlers receiving;
  receiving.on_notice = handlers.on_notice;
  receiving.should_stop = [&] { return printer_done.load() || stop_asked(); };
  receiving.on_listening = [&](std::optional<std::string_view> address) {
    std::string told;
    const bool go_on = relisten(address, told);
    if (!told.empty()) {
      std::lock_guard lock(mutex);
      deferred.push_back(std::move(told));
      ++arrivals;
      arrived.notify_one();
    }
    return go_on;
  };
  // Unregistered before the receiver closes its listener, so that senders
  // spool meanwhile.
  receiving.on_stopping = [&] {
    std::string told;
    (void)relisten(std::nullopt, told);
    if (!told.empty()) {
      std::lock_guard lock(mutex);
      deferred.push_back(std::move(told));
    }
  };
  receiving.on_message = [&](const FramedMessage& message, std::optional<std::int64_t> id) {
    std::lock_guard lock(mutex);
    if (id)
      live_ids.insert(*id);
    else
      unstored.push_back({0, std::string(message.from_id), std::string(message.body),
                          unix_seconds_now()});
    ++arrivals;
    arrived.notify_one();
    return true;
  };
  ReceiveOptions receive = options.receive;
  receive.durable_perch = perch;
  std::expected<void, ReceiveError> served;
  std::thread serving([&] {
    served = serve_frames(receiver, receive, receiving);
    std::lock_guard lock(mutex);
    serving_done = true;
    arrived.notify_one();
  });

  Followed followed;
  bool output_failed = false;
  auto told_live = [&](std::int64_t id) {
    std::lock_guard lock(mutex);
    return live_ids.erase(id) > 0;
  };
  auto show_stored = [&](const SpooledMessage& row) {
    bool live = told_live(row.id);
    if (!live) {
      // A row the receiver committed a moment ago may not be named yet.
      wait_for_stored_reports(receiver);
      live = told_live(row.id);
    }
    return handlers.show(row, live);
  };
  // Tells the notices the storing thread left and shows the frames it could
  // not store.
  auto catch_up = [&] {
    std::vector<SpooledMessage> now;
    std::vector<std::string> notices;
    {
      std::lock_guard lock(mutex);
      now.swap(unstored);
      notices.swap(deferred);
    }
    for (const std::string& text : notices) notice(text);
    for (const SpooledMessage& message : now) {
      if (output_failed) return;
      output_failed = !handlers.show(message, true);
      if (!output_failed) ++followed.shown;
    }
  };

  // The spool is held open between passes. A file put in its place is
  // another file, and is followed from its start, since its ids begin again.
  const fs::path spool_file = perch / "spool.db";
  Db spool;
  std::optional<FileIdentity> identity;  // of the file last_id is of
  bool unfolded = false;  // marks committed since the WAL was last folded
  std::int64_t last_id = 0;
  std::int64_t limit = options.limit;
  std::uint64_t seen = 0;
  auto hold = [&](Db db) {
    spool = std::move(db);
    set_up_for_bursts(spool.get());
    // A mark lost with the machine shows its message again after the crash,
    // which delivery at least once allows; so a mark's commit does not wait
    // for the disk, and the next commit that syncs the WAL makes it durable.
    (void)exec_once(spool.get(), "PRAGMA synchronous=NORMAL");
    if (auto now = file_identity(spool_file); now != identity) {
      identity = now;
      last_id = 0;
    }
  };
  hold(std::move(prepared));
  // One look at the spool; true when it must be looked at again at once.
  auto pass_over_spool = [&] {
    if (!spool || database_file_moved(spool.get())) {
      close_database(spool);  // its marks stay with the rows they mark
      auto opened = open_spool(perch);
      if (!opened) {
        spool.reset();
        notice(cannot_open(perch, opened.error()));
        ++followed.failed_passes;
        return false;
      }
      hold(std::move(*opened));
    }
    const Pass pass = show_rows(spool.get(), perch, limit, last_id, show_stored);
    unfolded = unfolded || pass.shown > 0;
    limit = -1;
    followed.shown += pass.shown;
    last_id = pass.last_id;
    output_failed = pass.output_failed;
    if (pass.failure) {
      notice(*pass.failure);
      ++followed.failed_passes;
      spool.reset();  // opened anew by the next pass
    } else if (pass.read == 0 && last_id > 0) {
      // Rows deleted and their ids begun again within the file.
      auto highest = last_spool_id(spool.get());
      if (highest && *highest < last_id) {
        last_id = 0;
        return true;
      }
    }
    return false;
  };
  bool wait = false;
  bool moved = false;
  while (!output_failed && !stop_asked()) {
    if (wait) {
      std::unique_lock lock(mutex);
      const bool woken = arrived.wait_for(lock, PASS_INTERVAL,
                                          [&] { return serving_done || arrivals != seen; });
      if (serving_done) break;
      // The marks of a burst are folded back once it is over.
      if (!woken && unfolded && spool) {
        lock.unlock();
        fold_wal(spool.get());
        unfolded = false;
        lock.lock();
      }
      seen = arrivals;
      // The spool read stays the one checked; a path that leads elsewhere
      // now (the home renamed away, another tree put in its place) is not
      // followed there.
      if (!woken && held_dir_moved(perch)) {
        moved = true;
        break;
      }
    }
    wait = !pass_over_spool();
    catch_up();
  }
  printer_done = true;
  serving.join();
  // What came in last: first the frames that are nowhere else, then what
  // the spool took since the last pass.
  catch_up();
  for (bool again = !output_failed; again;) again = pass_over_spool() && !output_failed;
  if (moved)
    return failure("stopped: the way to " + path_to_utf8(perch).value_or(perch.string()) +
                   " no longer leads to the perch checked when following began");
  if (!served) {
    if (const auto* lost = std::get_if<UnstoredFrames>(&served.error()))
      return failure(std::to_string(lost->count) + " received " +
                     (lost->count == 1 ? "message was" : "messages were") +
                     " printed but not stored: " + to_string(lost->cause));
    return failure(to_string(served.error()));
  }
  if (output_failed) return std::unexpected(OutputFailed{});
  return followed;
}

}  // namespace

std::expected<std::int64_t, ReadError> show_pending(const fs::path& perch_dir, std::int64_t limit,
                                                    const ShowMessage& show,
                                                    std::chrono::milliseconds lock_wait) {
  if (!path_exists(perch_dir)) return 0;  // reading creates no perch
  auto lock = lock_perch_file(perch_dir, READER_LOCK_FILE, lock_wait);
  if (!lock) return std::unexpected(lock.error());
  if (!path_exists(perch_dir / "spool.db")) return 0;
  auto spool = open_spool(perch_dir);
  if (!spool) return failure(cannot_open(perch_dir, spool.error()));
  const Pass pass = show_rows(spool->get(), perch_dir, limit, 0,
                              [&](const SpooledMessage& row) { return show(row, false); });
  if (pass.failure) return failure(*pass.failure);
  if (pass.output_failed) return std::unexpected(OutputFailed{});
  return pass.shown;
}

std::expected<Followed, ReadError> follow_owl(std::string_view owl_id, const fs::path& perch_dir,
                                             const FollowOptions& options,
                                             const FollowHandlers& handlers) {
  const std::string owl(owl_id);
  // Ready to store before anyone is told where to send: an owl whose spool
  // cannot be made is refused before it is registered.
  auto spool = open_spool(perch_dir);
  if (!spool) return failure("cannot prepare the spool of " + owl + ": " + to_string(spool.error()));
  auto lock = lock_perch_file(perch_dir, READER_LOCK_FILE, options.lock_wait);
  if (!lock) return std::unexpected(lock.error());
  const std::optional<SocketAddress> address = parse_socket_address(options.address);
  if (!address) return failure("not a numeric address and port: " + options.address);
  auto receiver = open_receiver(*address);
  if (!receiver)
    return failure("cannot listen on " + options.address + ": " + describe_error(receiver.error()));
  auto bound = receiver_address(**receiver);
  if (!bound)
    return failure("cannot read the address the listener is bound to: " +
                   describe_error(bound.error()));
  // The address the registry names for us, while it names one.
  std::optional<std::string> row;
  auto registered = [&](const std::string& at) -> std::expected<void, ReadError> {
    auto done = register_owl(owl_id, at, options.pid, options.started, options.owlery);
    if (done) {
      row = at;
      return {};
    }
    if (const auto* held = std::get_if<OwlHeld>(&done.error())) return std::unexpected(*held);
    return failure("cannot register " + owl + ": " + to_string(std::get<DbError>(done.error())));
  };
  auto unregistered = [&]() -> std::optional<std::string> {
    if (!row) return std::nullopt;
    auto removed = unregister_owl(owl_id, *row, options.pid, options.owlery);
    row.reset();
    if (removed) return std::nullopt;
    return "cannot remove the registry row of " + owl + ": " + to_string(removed.error());
  };
  if (auto first = registered(*bound); !first) return std::unexpected(first.error());
  if (handlers.on_listening) handlers.on_listening(*bound);
  auto notice = [&](std::string_view text) {
    if (handlers.on_notice) handlers.on_notice(text);
  };
  auto relisten = [&](std::optional<std::string_view> at, std::string& told) {
    if (!at) {
      auto failed = unregistered();
      if (failed) told = std::move(*failed);
      return !failed;
    }
    auto again = registered(std::string(*at));
    if (!again) {
      if (const auto* held = std::get_if<OwlHeld>(&again.error()))
        told = owl + " is already registered by the running process " +
               std::to_string(held->holder_pid) + " at " + held->holder_address;
      else
        told = std::get<ReadFailure>(again.error()).message;
    }
    return static_cast<bool>(again);
  };
  auto followed =
      serve_and_show(**receiver, perch_dir, std::move(*spool), options, handlers, relisten);
  if (auto failed = unregistered()) {
    if (followed) return failure(std::move(*failed));
    notice(*failed);
  }
  return followed;
}

}  // namespace qel
