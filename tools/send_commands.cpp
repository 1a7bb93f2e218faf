/*
 * Registers and runs the two commands that hand something to an owl. Parsing fills a SendLine
 * through the references that add_send_subcommand gives CLI11, and run_send_subcommand then reads
 * that same object, so adding, parsing and running must happen in this order on one SendLine. Bad
 * values end with USAGE_ERROR before anything is delivered, while failed deliveries end with
 * FAILURE. Results go to standard output, and the rest is reported through say, usage and report.
 */
#include "send_commands.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "command_line.h"
#include "console.h"
#include "qel/delivery.h"
#include "qel/error.h"
#include "qel/json.h"
#include "qel/owlery.h"
#include "qel/registry.h"
#include "qel/sync_offer.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

int sync_offer_command(const SendLine& o) {
  // A bad id is a usage error, not an offer that could not be delivered.
  if (!checked_perch(o.owl)) return USAGE_ERROR;
  // Rendering the offer also attempts its delivery, so one report carries both the outcome and any
  // delivery error.
  const SyncPromptReport offer = render_sync_prompt_reporting(o.owl);
  std::cout << to_string(offer.outcome) << std::endl;
  // The delivery is absent in some reports, so its presence is tested before its result is. The
  // outcome word is already printed by now, and a failed envelope adds an error to it.
  if (offer.delivery && !*offer.delivery)
    return report(FAILURE, "the offer was recorded, but its envelope was not delivered to " +
                               displayable(o.owl) + ": " +
                               displayable(to_string(offer.delivery->error())));
  return offer.outcome == RenderOutcome::Delivered ? 0 : FAILURE;
}

int send_command(const SendLine& o, bool body_given) {
  // A receiver takes the sender from the frame's first line; a line feed in
  // it would move the rest into the body.
  if (o.from.find('\n') != std::string::npos) return usage("--from must not contain a line feed");
  // The sender and the lifetime are checked before the perch is looked up and before standard
  // input is read, so a mistyped option fails without waiting for a message.
  const std::optional<std::int64_t> ttl = checked_duration("--ttl", o.ttl);
  if (!ttl) return USAGE_ERROR;
  const std::optional<fs::path> perch =
      checked_perch(o.owl, o.no_create ? Home::Look : Home::Create);
  if (!perch) return USAGE_ERROR;
  // An owl is known by its perch, or by the registration of a receiver
  // that keeps none (qel listen); a mistyped id is neither.
  std::error_code ec;
  // Taken before delivery, which can itself make the perch; asked afterwards, a new owl would look
  // like an old one. With the error code, a failed lookup counts as unknown instead of throwing.
  const bool known = fs::exists(*perch, ec);
  if (o.no_create && !known) {
    // A registry that cannot be listed counts as holding no match, so --no-create refuses when in
    // doubt.
    const auto agents = list_agents(owlery_path());
    if (!agents || std::none_of(agents->begin(), agents->end(),
                                [&](const AgentRow& a) { return a.id == o.owl; }))
      return report(FAILURE, "no owl '" + displayable(o.owl) +
                                 "': nothing sent and nothing made (--no-create)");
  }
  std::string body;
  // BODY comes first, then --body-file, then standard input. An empty BODY still counts as given:
  // send OWL "" delivers an empty message and reads nothing.
  if (body_given) {
    body = o.body;
  } else if (!o.body_file.empty()) {
    std::optional<std::string> read = read_body_file(o.body_file);
    if (!read) return report(FAILURE, "cannot read --body-file " + displayable(o.body_file));
    body = std::move(*read);
  } else {
    if (stdin_is_terminal())
      say("reading the message from standard input until end of file (" +
          std::string(end_of_input_keys()) + ")");
    body = read_stdin();
  }
  auto delivered = try_deliver_message(o.owl, o.from, body, *ttl);
  // Tested before the plain failure, because here the message may already be in the spool: a
  // sender told that it was not delivered could send it twice.
  if (!delivered && delivered.error().may_be_stored())
    return report(FAILURE, "message to " + displayable(o.owl) + " may not have been stored: " +
                               displayable(to_string(delivered.error())));
  if (!delivered)
    return report(FAILURE, "message not delivered to " + displayable(o.owl) + ": " +
                               displayable(to_string(delivered.error())));
  const bool live = delivered->route == DeliveryRoute::Live;
  if (!live && !known)
    say("no owl '" + displayable(o.owl) + "' yet: made its perch and spooled the message");
  if (o.json) std::cout << delivery_json(*delivered) << '\n';
  // The route decides which field is read: the address for a live delivery, the spool id for a
  // spooled one. With --json as well, both reports are made.
  if (o.verbose) {
    if (live)
      say("delivered to " + displayable(o.owl) + " at " + displayable(delivered->address));
    else
      say("spooled for " + displayable(o.owl) + " as message " +
          std::to_string(delivered->spool_id));
  }
  // Spooling counts as success too, so a script that must tell the routes apart needs --json or
  // -v.
  return 0;
}

}  // namespace

void add_send_subcommand(CLI::App& app, std::string_view name, SendLine& o) {
  if (name == "sync-offer") {
    CLI::App* sync_offer = app.add_subcommand(
        "sync-offer",
        "Offer cross-machine context sync to OWL, when the sync state and gh allow it.\n\n"
        "Prints Delivered (status 0) or NotDelivered (status 1).");
    sync_offer->add_option("OWL", o.owl, OWL_HELP)->required();
    return;
  }
  CLI::App* send = app.add_subcommand(
      "send",
      "Deliver a message to OWL: over TCP when it is listening, else into its spool.\n\n"
      "Status 1 when the message could be neither, 2 for an invalid owl id. Prints nothing "
      "unless asked with -v or --json.\n\n"
      "A body given as BODY is visible to every account on this machine (in the process "
      "list) while the command runs: pass it on standard input or with --body-file.");
  send->add_option("OWL", o.owl, OWL_HELP)->required();
  // The option is kept because the string alone is empty both for an empty BODY and for none.
  o.body_option = send->add_option("BODY", o.body,
                                   "the message, seen by other accounts while qel runs; "
                                   "read from standard input when absent");
  // Giving both BODY and --body-file is a parse error, so send_command never has to choose between
  // two bodies.
  send->add_option("--body-file", o.body_file, "read the message from the file PATH")
      ->type_name("PATH")
      ->excludes(o.body_option);
  send->add_option("--from", o.from, "the sender's id (default: none)");
  // Kept as text here; send_command checks it, so a bad duration is found only when the command
  // runs.
  send->add_option("--ttl", o.ttl,
                   "when spooled, the message expires after DURATION: 90 (seconds), 30s, 5m, "
                   "2h or 7d (default 0: never)")
      ->type_name("DURATION");
  send->add_flag("--no-create", o.no_create,
                 "refuse, with status 1, an owl that has no perch yet and no receiver, "
                 "instead of making its perch (a mistyped id makes a new owl)");
  send->add_flag("-v,--verbose", o.verbose,
                 "say on standard error where the message went: \"delivered to OWL at "
                 "ADDRESS\" or \"spooled for OWL as message ID\"");
  send->add_flag("--json", o.json,
                 "print where the message went as one JSON object: {\"route\":\"live\","
                 "\"id\":null,\"address\":...} or {\"route\":\"spool\",\"id\":...,"
                 "\"address\":null}");
}

// For send, body_option must already be set by add_send_subcommand on this same SendLine, since it
// is dereferenced here; it starts as null. The sync-offer path returns before touching it.
int run_send_subcommand(std::string_view name, const SendLine& line) {
  if (name == "sync-offer") return sync_offer_command(line);
  return send_command(line, line.body_option->count() > 0);
}

}  // namespace qel
