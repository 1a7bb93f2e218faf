#include "mcp_command.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "command_line.h"
#include "console.h"
#include "mcp.h"
#include "qel/error.h"
#include "qel/hook.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/receiver.h"
#include "qel/spool.h"
#include "qel/version.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// Of a line longer than MCP_MAX_LINE only this much is kept, for its id.
constexpr std::size_t OVERLONG_HEAD = std::size_t{64} << 10;
constexpr std::size_t LINE_DOUBLED = std::size_t{8} << 20;
// Messages that reach the spool beside the receiver (a sender that timed
// out, or another receiver's when this server only watches) are seen by a
// look at the spool this often, while a wait or a subscription wants them.
constexpr std::chrono::milliseconds LIVE_SPOOL_LOOK{1000};
constexpr std::chrono::milliseconds WATCH_SPOOL_LOOK{50};
// A send returns once the kernel holds its frame, and the receiver stores
// it a commit later: on a loaded disk a few hundred milliseconds, through
// which a client that sent and then fetched would find nothing (and a
// burst, all of it). So a fetch, a peek or a read of the inbox first lets
// the receiver store what it had been sent, for at most this long; past it
// (a disk that stalls longer) the answer holds what the spool does.
constexpr std::chrono::seconds CATCH_UP_WAIT{5};

// One write a line: the receiver's threads say things too.
void tell(std::string_view message) {
  std::cerr << ("qel mcp: " + std::string(message) + "\n") << std::flush;
}

struct InputLine {
  std::string text;  // of a line over MCP_MAX_LINE, its first OVERLONG_HEAD bytes
  bool overlong = false;
};

// What the other threads hand the serving one. Shared, since the reader of
// standard input may still be blocked in a read when the server ends.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<InputLine> lines;
  bool input_ended = false;
  bool stop = false;                // a stop signal
  bool arrived = false;             // the follower has something to take
  std::size_t queued_bytes = 0;     // of the lines read and not yet answered
  std::condition_variable drained;  // `lines` taken by the serving thread
};

// Lines read ahead of the serving thread: past this the reader stops
// reading, so that a host writing faster than the server answers is held
// in its pipe rather than in this process's memory.
constexpr std::size_t MAX_QUEUED_LINES = 1024;
constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{64} << 20;

void read_lines(const std::shared_ptr<Events>& events) {
  InputLine line;
  std::size_t length = 0;  // of the line, also past what is kept of it
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const std::size_t n = read_stdin_some(buffer.data(), buffer.size());
    if (n == 0) break;
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      length += part.size();
      // Past the bound the line is read on and thrown away, but for the
      // head that may name its id.
      if (!line.overlong && length > MCP_MAX_LINE) {
        line.overlong = true;
        line.text.resize(std::min(line.text.size(), OVERLONG_HEAD));
        line.text.shrink_to_fit();
      }
      if (!line.overlong) {
        // Grown by doubling up to a point, then to the bound at once: the
        // pages not yet written take no memory, and no copy of a long line
        // is made while it is read.
        if (const std::size_t needed = line.text.size() + part.size();
            needed > line.text.capacity())
          line.text.reserve(needed > LINE_DOUBLED ? MCP_MAX_LINE
                                                  : std::max(needed, 2 * line.text.capacity()));
        line.text.append(part);
      } else if (line.text.size() < OVERLONG_HEAD)
        line.text.append(part.substr(0, OVERLONG_HEAD - line.text.size()));
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!line.overlong && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      if (!line.text.empty() || line.overlong) {
        // While the queue is full nothing more is read: the host's pipe
        // fills, and holds it. A line longer than the queue's bytes waits
        // for an empty queue.
        std::unique_lock lock(events->mutex);
        events->drained.wait(lock, [&] {
          return events->stop || (events->lines.size() < MAX_QUEUED_LINES &&
                                  (events->queued_bytes == 0 ||
                                   events->queued_bytes + line.text.size() <= MAX_QUEUED_BYTES));
        });
        events->queued_bytes += line.text.size();
        events->lines.push_back(std::move(line));
        events->changed.notify_one();
      }
      line = InputLine();
      length = 0;
    }
  }
  // The host has closed its end: what is left to answer may be written for
  // as long as it reads, and no longer.
  request_stop();
  std::lock_guard lock(events->mutex);
  events->input_ended = true;
  events->changed.notify_one();
}

// Writes `messages`. An answer among them that carries taken messages is
// flushed at once, and only then are they marked delivered: a server killed
// or cut off before leaves them pending.
// Through write_stdout, which a stop cuts short once the host has taken
// nothing for a second: a host that stopped reading cannot keep the server
// running, registered, after it was told to end.
bool write_out(McpSession& session, const McpOutput& messages) {
  std::string text;
  for (const std::string& message : messages) {
    text += message;
    text += '\n';
  }
  const bool written = text.empty() || write_stdout(text);
  if (!mcp_answer_in_flight(session)) return written;
  if (auto marked = mcp_answer_written(session, written, McpClock::now()); !marked)
    tell(marked.error());
  return written;
}

// Why this server only watches the spool (empty: it receives again), on
// standard error at once and to the client by the serving loop.
struct Watching {
  std::optional<std::string> news;  // not yet handed to the session
  void set(std::string reason) {
    if (!reason.empty()) tell(reason + "; watching the spool instead");
    news = std::move(reason);
  }
};

// The live half: the library's Follower, registered for the owl, storing
// every frame in the spool before the serving loop hears of it.
std::optional<Follower> go_live(const std::string& owl, const fs::path& perch,
                                const std::shared_ptr<Events>& events, Watching& watching) {
  FollowerHandlers handlers{
      .on_notice = [](std::string_view text) { tell(text); },
      .should_stop =
          [events] {
            std::lock_guard lock(events->mutex);
            return events->stop || events->input_ended;
          },
      .on_arrival =
          [events] {
            std::lock_guard lock(events->mutex);
            events->arrived = true;
            events->changed.notify_one();
          },
  };
  // The frames it cannot store are handed to the client from this
  // server's memory, so it never gives up trying to store them: it stops
  // listening meanwhile, and listens again once storing works.
  auto follower = Follower::start(
      owl, perch,
      {.owlery = owlery_dir(), .receive = {.store_give_up = std::chrono::hours(24 * 365)}},
      std::move(handlers));
  if (!follower) {
    const AgentError& e = follower.error();
    watching.set(e.code == AgentErrorCode::OwlHeld ? e.message + ": not registering" : e.message);
    return std::nullopt;
  }
  tell("listening on " + follower->address() + " as " + owl);
  return std::move(*follower);
}

// The version qel --version prints, with the commit as build metadata.
std::string server_version() {
  std::string text(version());
  if (!build_commit().empty()) text += "+" + std::string(build_commit());
  return text;
}

}  // namespace

CLI::App* add_mcp_subcommand(CLI::App& app, std::string& owl) {
  CLI::App* mcp = app.add_subcommand(
      "mcp",
      "Serve the Model Context Protocol on standard input and output as OWL: the tools "
      "send_message, fetch_messages, wait_for_messages, peek_messages and list_owls, and the "
      "resource qel://inbox. A message too large for one answer is read in parts with the tool "
      "read_message. While it runs it receives as OWL, storing each message in the spool "
      "first. "
      "Ends at the end of input, SIGINT, SIGTERM or SIGHUP, removing its registration.");
  mcp->add_option("--owl", owl,
                  "the owl id this server sends and receives as (default: QEL_OWL, else named "
                  "after the current directory, as qel hook names it)");
  return mcp;
}

int mcp_command(std::optional<std::string> given) {
  // A server that one configuration starts in every project (qel setup
  // --user) is the owl of the directory the host starts it in.
  std::string owl = given.value_or("");
  if (!given) {
    HookInput here;
    std::error_code ec;
    const std::u8string cwd = fs::current_path(ec).u8string();
    here.cwd.assign(reinterpret_cast<const char*>(cwd.data()), cwd.size());
    std::expected<std::string, std::string> named = hook_owl_id(std::nullopt, here);
    if (!named) {
      tell(named.error());
      return 2;
    }
    owl = std::move(*named);
  }
  // Checked as every command checks an id, before the disk is touched. The
  // sender's id opens a frame's first line, so a line feed would end it.
  if (owl.find('\n') != std::string::npos)
    return usage("not a valid owl id: '" + displayable(owl) + "': it holds a line feed");
  std::optional<fs::path> perch = checked_perch(owl);
  if (!perch) return USAGE_ERROR;
  check_perch_path(*perch);  // its spool is then opened through the perch checked
  auto events = std::make_shared<Events>();
  watch_stop_signals([events] {
    std::lock_guard lock(events->mutex);
    events->stop = true;
    events->changed.notify_one();
  });
  std::thread(read_lines, events).detach();

  McpSession session{.owl = owl, .perch = *perch, .server_version = server_version()};
  mcp_hold_stores(session);
  Watching watching;
  std::optional<Follower> live = go_live(owl, *perch, events, watching);
  bool receiving = live.has_value();
  auto look_every = live ? LIVE_SPOOL_LOOK : WATCH_SPOOL_LOOK;
  std::int64_t seen_id = last_spool_id(*perch).value_or(0);
  auto next_look = McpClock::now() + look_every;
  int status = 0;
  // What the follower handed over, taken by the loop or by a catch-up in
  // the middle of a request; the loop tells the client of it.
  bool frames_came = false;
  bool follower_ended = false;
  auto absorb = [&](Arrivals arrivals) {
    frames_came = frames_came || arrivals.count > 0;
    if (!arrivals.stored.empty()) seen_id = std::max(seen_id, arrivals.stored.back());
    for (SpooledMessage& frame : arrivals.unstored)
      mcp_hold_unstored(session, std::move(frame.from_id), std::move(frame.body), frame.created_at);
    // While the spool takes no frame the receiver stops listening, and
    // the row goes, so that senders spool on their own; both come back
    // once it does.
    for (ListeningChange& change : arrivals.listening) {
      if (change.failed) {
        const AgentError& e = *change.failed;
        watching.set(e.code == AgentErrorCode::OwlHeld ? e.message + ": not registering"
                                                       : e.message);
      } else if (change.address) {
        tell("listening on " + *change.address + " as " + owl);
        watching.set("");
      } else {
        watching.set("the spool takes no message: not listening until it does");
      }
    }
    follower_ended = follower_ended || arrivals.ended;
  };
  // What it takes sets events->arrived, so the loop comes round at once to
  // tell it.
  session.catch_up = [&] {
    if (!receiving || follower_ended) return;
    (void)live->catch_up(McpClock::now() + CATCH_UP_WAIT);
    absorb(live->take_arrivals());
  };
  // Unregistered first, then what the kernel had accepted is stored.
  auto stop_following = [&] {
    receiving = false;
    if (auto served = live->stop(); !served)
      watching.set("the receiver stopped: " + served.error().message);
    for (ListeningChange& change : live->take_arrivals().listening) {
      if (!change.failed) continue;
      tell(change.failed->message);
      status = 1;
    }
  };
  for (;;) {
    std::deque<InputLine> lines;
    bool arrived = false, ended = false, took = false;
    {
      std::unique_lock lock(events->mutex);
      auto ready = [&] {
        return !events->lines.empty() || events->arrived || events->input_ended || events->stop;
      };
      std::optional<McpClock::time_point> until = mcp_next_deadline(session);
      if (!session.waits.empty() || session.subscribed)
        until = until ? std::min(*until, next_look) : next_look;
      if (until)
        events->changed.wait_until(lock, *until, ready);
      else
        events->changed.wait(lock, ready);
      lines.swap(events->lines);
      took = std::exchange(events->arrived, false);
      ended = events->stop || (events->input_ended && lines.empty());
    }
    if (took && receiving) absorb(live->take_arrivals());
    arrived = std::exchange(frames_came, false);
    if (follower_ended && receiving) {
      look_every = WATCH_SPOOL_LOOK;
      stop_following();
    }
    bool written = true;
    if (watching.news)
      written = write_out(session,
                          mcp_set_watching(session, *std::exchange(watching.news, std::nullopt)));
    std::size_t handled_bytes = 0;
    for (const InputLine& line : lines) handled_bytes += line.text.size();
    for (const InputLine& line : lines) {
      if (!written) break;
      written =
          write_out(session, line.overlong ? mcp_line_too_long(line.text)
                                           : mcp_handle_line(session, line.text, McpClock::now()));
    }
    // Lines count against the queue's bytes until they are answered, so
    // that the reader does not read on while a long one is handled.
    if (!lines.empty()) {
      lines.clear();
      std::lock_guard lock(events->mutex);
      events->queued_bytes -= handled_bytes;
      events->drained.notify_one();
    }
    const auto now = McpClock::now();
    // The perch checked at the start, renamed away or replaced since: the
    // spool read stays that one, and the server stops rather than serve on.
    if (moved_since_checked(*perch)) {
      tell("stopped: the way to " + displayable(perch->string()) +
           " no longer leads to the perch checked at the start");
      status = 1;
      break;
    }
    if ((!session.waits.empty() || session.subscribed) && now >= next_look) {
      next_look = now + look_every;
      if (const std::int64_t newest = last_spool_id(*perch).value_or(0); newest > seen_id) {
        seen_id = newest;
        arrived = true;
      }
    }
    if (written && arrived) written = write_out(session, mcp_inbox_updated(session));
    // One wait's answer at a time: the next takes once that one's rows are
    // marked.
    while (written && !session.waits.empty()) {
      McpOutput answers = mcp_serve_waits(session, now, arrived);
      arrived = false;
      const bool took = mcp_answer_in_flight(session);
      written = write_out(session, answers);
      if (!took) break;
    }
    if (!written || std::fflush(stdout) != 0) {
      tell("cannot write to standard output");
      status = 1;
      break;
    }
    if (ended) break;
  }
  {
    std::lock_guard lock(events->mutex);
    events->stop = true;
    events->drained.notify_one();
  }
  if (receiving) stop_following();
  stop_handled();
  return status;
}

}  // namespace qel
