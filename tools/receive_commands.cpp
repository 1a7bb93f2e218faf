#include "receive_commands.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <utility>
#include <variant>

#include "command_line.h"
#include "console.h"
#include "qel/error.h"
#include "qel/frame.h"
#include "qel/json.h"
#include "qel/owlery.h"
#include "qel/receiver.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "qel/sync_offer.h"
#include "qel/unverified.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// One message as recv and listen print it: a block of "from: <sender>",
// the body and an empty line, or with --json one object a line.
struct Shown {
  std::string_view from_id;
  std::string_view body;
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  bool live = false;
  bool unverified = false;  // kept apart: its sender had closed before it could be told
  std::int64_t ttl_seconds = 0;
};

// Prints and flushes one message for whoever reads a pipe. Returns false
// when standard output fails.
// A stop gives up on an output that takes nothing (write_stdout), so that a
// reader that stopped reading cannot keep qel from ending.
bool print_message(const Shown& m, bool json, bool terminal) {
  std::string text;
  if (json) {
    MessageFields fields{.id = m.id,
                         .from = m.from_id,
                         .body = m.body,
                         .created_at = m.created_at,
                         .ttl_seconds = m.ttl_seconds};
    if (m.unverified)
      fields.unverified = true;
    else
      fields.live = m.live;
    text = message_json(fields) + '\n';
  } else {
    auto show = [terminal](std::string_view part) {
      return terminal ? displayable(part, true) : std::string(part);
    };
    text = "from: " + (m.from_id.empty() ? std::string("(none)") : show(m.from_id)) +
           (m.unverified ? " (unverified: its sender closed before it could be told)" : "") + '\n' +
           show(m.body) + "\n\n";
  }
  return write_stdout(text);
}

std::optional<SocketAddress> checked_address(const ReceiveLine& o) {
  const std::optional<SocketAddress> address = parse_socket_address(o.address);
  if (!address) {
    usage("--address takes a numeric address and port such as 127.0.0.1:0 or [::1]:0, not '" +
          displayable(o.address) + "'");
    return std::nullopt;
  }
  if (!o.allow_non_loopback && !is_loopback(*address)) {
    usage(displayable(o.address) +
          " is not a loopback address; add --allow-non-loopback to take messages from the network");
    return std::nullopt;
  }
  return address;
}

// Listens as `o.owl` and serves frames with `serve` until a stop signal:
// opens the receiver, registers its address, removes the row at the end
// while it is still ours. The handlers given to `serve` keep the row in step
// with the receiver, which stops listening while it cannot store.
int receive_as(const ReceiveLine& o, const SocketAddress& address,
               const std::function<int(ReceiverSocket&, ReceiveHandlers)>& serve) {
  const std::string owl = displayable(o.owl);
  catch_stop_signals();  // before the row exists, so that no signal leaves it behind
  auto receiver = open_receiver(address);
  if (!receiver)
    return report(FAILURE,
                  "cannot listen on " + o.address + ": " + describe_error(receiver.error()));
  auto bound = receiver_address(**receiver);
  if (!bound)
    return report(FAILURE, "cannot read the address the listener is bound to: " +
                               describe_error(bound.error()));
  // Says what failed; true when nothing did.
  auto told = [](const std::expected<void, AgentError>& done) {
    if (!done) say(displayable(done.error().message));
    return done.has_value();
  };
  auto registration = Registration::claim(o.owl, *bound, owlery_dir());
  if (!registration) {
    say(displayable(registration.error().message));
    return FAILURE;
  }
  std::cerr << "listening on " << *bound << " as " << owl << "; stop with Ctrl-C" << std::endl;
  ReceiveHandlers handlers;
  handlers.on_notice = [](std::string_view notice) { say(notice); };
  handlers.should_stop = [] { return stop_requested(); };
  handlers.on_listening = [&](std::optional<std::string_view> at) {
    return told(at ? registration->claim_again(*at) : registration->release());
  };
  bool kept_row = false;  // its removal at the stop failed
  handlers.on_stopping = [&] { kept_row = !told(registration->release()); };
  int status = serve(**receiver, std::move(handlers));
  if (!told(registration->release()) || kept_row) status = FAILURE;
  stop_handled();
  return status;
}

// "process 1234", or "another process" when the lock file does not say.
std::string holder_text(const AgentError& busy) {
  return busy.holder_pid != 0 ? "process " + std::to_string(busy.holder_pid)
                              : std::string("another process");
}

// What ended a reading recv: the message, and the status.
int reading_failed(const ReceiveLine& o, const AgentError& error) {
  if (error.code == AgentErrorCode::ReaderBusy)
    return report(FAILURE, displayable(o.owl) + " is still being read by " + holder_text(error) +
                               " after " + std::to_string(READER_LOCK_WAIT.count() / 1000) + " s");
  if (error.code == AgentErrorCode::OutputFailed)
    return stop_requested() ? 0 : report(FAILURE, "cannot write to standard output");
  return report(FAILURE, displayable(error.message));
}

// A reader that has to wait for another says so at once: each read is
// tried first without waiting, and when `tried` found the lock held, this
// says whose it is and returns true for the read that waits.
template <typename T>
bool said_busy(const ReceiveLine& o, const std::expected<T, AgentError>& tried) {
  if (tried || tried.error().code != AgentErrorCode::ReaderBusy) return false;
  say(displayable(o.owl) + " is being read by " + holder_text(tried.error()) + "; waiting up to " +
      std::to_string(READER_LOCK_WAIT.count() / 1000) + " s for it");
  return true;
}

// recv --unverified: the frames kept apart, printed and taken in, or dropped.
int unverified_command(const ReceiveLine& o, const fs::path& perch) {
  constexpr std::chrono::milliseconds NO_WAIT{0};
  if (o.drop) {
    auto dropped = drop_unverified(perch, NO_WAIT);
    if (said_busy(o, dropped)) dropped = drop_unverified(perch);
    if (!dropped) return reading_failed(o, dropped.error());
    std::cout << "dropped " << *dropped << (*dropped == 1 ? " frame" : " frames") << '\n';
    return 0;
  }
  const bool terminal = stdout_is_terminal();
  auto print = [&](const UnverifiedFrame& f) {
    return print_message({f.from_id, f.body, f.id, f.received_at, false, true}, o.json, terminal);
  };
  auto taken = take_unverified(perch, o.limit, print, NO_WAIT);
  if (said_busy(o, taken)) taken = take_unverified(perch, o.limit, print);
  return taken ? 0 : reading_failed(o, taken.error());
}

int recv_command(const ReceiveLine& o) {
  if (o.follow && !checked_address(o)) return USAGE_ERROR;
  std::optional<fs::path> perch = checked_perch(o.owl, o.unverified ? Home::Look : Home::Create);
  if (!perch) return USAGE_ERROR;
  // recv reads and marks the perch's spool: the way there is checked first,
  // as the commands that look check it (send's delivery checks its own).
  if (!o.unverified) check_perch_path(*perch);
  if (o.unverified) return unverified_command(o, *perch);
  const bool terminal = stdout_is_terminal();
  auto show = [&](const SpooledMessage& m, bool live) {
    return print_message({m.from_id, m.body, m.id, m.created_at, live, false, m.ttl_seconds},
                         o.json, terminal);
  };
  if (!o.follow) {
    auto shown = show_pending(*perch, o.limit, show, std::chrono::milliseconds(0));
    if (said_busy(o, shown)) shown = show_pending(*perch, o.limit, show);
    return shown ? 0 : reading_failed(o, shown.error());
  }
  // The library stores each frame in the spool before it shows it; this
  // thread prints what the spool holds, so that a full output pipe never
  // stops the reading and a crash loses nothing that was read.
  catch_stop_signals();  // before the row exists, so that no signal leaves it behind
  FollowHandlers handlers;
  handlers.show = show;
  handlers.on_listening = [&](std::string_view address) {
    std::cerr << "listening on " << address << " as " << displayable(o.owl) << "; stop with Ctrl-C"
              << std::endl;
  };
  handlers.on_notice = [](std::string_view notice) { say(displayable(notice)); };
  handlers.should_stop = [] { return stop_requested(); };
  FollowOptions options{.owlery = owlery_dir(),
                        .address = o.address,
                        .limit = o.limit,
                        .lock_wait = std::chrono::milliseconds(0)};
  auto followed = follow_owl(o.owl, *perch, options, handlers);
  if (said_busy(o, followed)) {
    options.lock_wait = READER_LOCK_WAIT;
    followed = follow_owl(o.owl, *perch, options, handlers);
  }
  int status =
      followed ? (followed->failed_passes > 0 ? FAILURE : 0) : reading_failed(o, followed.error());
  stop_handled();
  return status;
}

// listen: frames printed as they arrive and stored nowhere.
int listen_command(const ReceiveLine& o) {
  const std::optional<SocketAddress> address = checked_address(o);
  if (!address) return USAGE_ERROR;
  if (!checked_perch(o.owl)) return USAGE_ERROR;
  return receive_as(o, *address, [&](ReceiverSocket& receiver, ReceiveHandlers handlers) {
    const bool terminal = stdout_is_terminal();
    bool output_failed = false;
    handlers.on_message = [&](const FramedMessage& message, std::optional<std::int64_t>) {
      output_failed = !print_message({message.from_id, message.body}, false, terminal);
      return !output_failed;
    };
    // Stored nowhere, so shown, marked for the user to judge.
    handlers.on_unverified = [&](const FramedMessage& message) {
      output_failed = !print_message(
          {.from_id = message.from_id, .body = message.body, .unverified = true}, false, terminal);
      return !output_failed;
    };
    auto served = serve_frames(receiver, {}, handlers);
    if (!served) return report(FAILURE, displayable(to_string(served.error())));
    if (output_failed && !stop_requested())
      return report(FAILURE, "cannot write to standard output");
    return 0;
  });
}

// The listening options of recv --follow (`needed`) and listen (nullptr).
void add_listening_options(CLI::App* command, CLI::Option* needed, ReceiveLine& o) {
  CLI::Option* address =
      command
          ->add_option("--address", o.address, "numeric address and port to bind; port 0 picks one")
          ->capture_default_str();
  CLI::Option* allow = command->add_flag("--allow-non-loopback", o.allow_non_loopback,
                                         "allow an address other machines can reach");
  if (needed) {
    address->needs(needed);
    allow->needs(needed);
  }
}

}  // namespace

void add_receive_subcommand(CLI::App& app, std::string_view name, ReceiveLine& o) {
  if (name == "listen") {
    CLI::App* listen = app.add_subcommand(
        "listen",
        "Listen as OWL and print each message as it arrives, storing nothing.\n\n"
        "Registers the bound address and prints each message received until SIGINT, SIGTERM "
        "or SIGHUP, then removes the registration. What is received is not stored: a message "
        "read but not yet printed is lost if qel is killed (recv --follow stores it first). A "
        "frame whose sender closed before qel could tell which account it was is printed "
        "marked unverified: it may be another account's.");
    listen->add_option("OWL", o.owl, OWL_HELP)->required();
    add_listening_options(listen, nullptr, o);
    return;
  }
  CLI::App* recv = app.add_subcommand(
      "recv",
      "Print the messages pending for OWL, oldest first; with --follow, go on receiving.\n\n"
      "Each message is marked delivered once its output is written and flushed: delivery is "
      "at least once (a message may show twice only after a crash) and never silently "
      "dropped. Written into a pipe counts as shown: `qel recv OWL | head -1` marks every "
      "message written before head exits, so to take a few use --limit. One process reads an "
      "owl at a time: another says at once which process reads and waits up to 5 s for it, "
      "then fails. With --follow, listen as OWL first: "
      "register the bound address, then print what is pending and store each message "
      "received in the spool before printing it, until SIGINT, SIGTERM or SIGHUP, then remove "
      "the registration.\n\n"
      "A frame whose sender closed its connection before qel could tell which account it "
      "was is not made a message: it may be another account's. recv --follow and qel mcp "
      "keep it apart, and say so; qel status counts it. With --unverified, print those "
      "frames, marked unverified, and move them into the spool as delivered, or delete them "
      "with --drop.");
  recv->add_option("OWL", o.owl, OWL_HELP)->required();
  CLI::Option* follow_flag =
      recv->add_flag("-f,--follow", o.follow, "go on printing messages as they arrive");
  recv->add_flag("--json", o.json,
                 "one JSON object a line: id, from, body, created_at, created_at_epoch, "
                 "ttl_seconds, expires_at, and live (received while following, not taken from "
                 "the spool) or, with --unverified, unverified");
  recv->add_option("-n,--limit", o.limit, "print at most N of the pending messages")
      ->type_name("N")
      ->check(limit_check());
  add_listening_options(recv, follow_flag, o);
  CLI::Option* unverified_flag =
      recv->add_flag("--unverified", o.unverified,
                     "print the frames kept apart because their sender closed before it could "
                     "be told, and move them into the spool as delivered")
          ->excludes(follow_flag);
  recv->add_flag("--drop", o.drop, "with --unverified: delete them unread, printing how many")
      ->needs(unverified_flag);
}

int run_receive_subcommand(std::string_view name, const ReceiveLine& line) {
  return name == "listen" ? listen_command(line) : recv_command(line);
}

}  // namespace qel
