/*
 * Shows the sync record of settings.json and changes it on request. add_sync_subcommand builds the
 * command tree and stores pointers to its subcommands in a SyncCommandLine; after parsing,
 * sync_command asks those pointers which one was given, so both calls need the same object, in
 * that order. Status reads the record through look and prints it as JSON or as aligned lines. The
 * changes go to functions that return the saved record or an error, which stored turns into one
 * printed line and an exit status.
 */
#include "sync_command.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "qel/clock.h"
#include "qel/error.h"
#include "qel/json.h"
#include "qel/owlery.h"
#include "qel/settings.h"
#include "qel/sync_answer.h"
#include "qel/sync_offer.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The record as the offer would see it, read without creating the home;
// `stored` is false when the defaults stand in for a record that is missing
// or does not read.
struct Seen {
  // Kept with the record so that the output names the very path that was read.
  fs::path file;
  SyncSettings record;
  bool stored = false;
};

// A file that cannot be opened yields an empty text here, not an error, and goes to the parser
// like other text. Binary mode passes line endings on unchanged.
Seen look() {
  Seen seen{qel_home_path() / "settings.json", {}, false};
  std::ifstream in(seen.file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.bad()) {
    // The record and the flag change together: when parsing gives nothing, seen keeps the default
    // record and stored stays false.
    if (std::optional<SyncSettings> record = parse_sync_document(text)) {
      seen.record = std::move(*record);
      seen.stored = true;
    }
  }
  return seen;
}

// What the offer would do at `now`, gh aside.
std::string offer_text(const SyncSettings& record, std::string_view now) {
  // Asked first, so that a remind-later record whose time has come reads as due and not as "not
  // before" a moment already past. The RemindLater branch dereferences remind_after_ts, so a
  // record that reaches it must carry one.
  if (should_offer(record, now)) return "due (made at the next offer when gh answers)";
  if (record.state == SyncState::RemindLater)
    return "not before " + displayable(*record.remind_after_ts);
  return "not made in state " + std::string(sync_state_name(record.state));
}

int status_command(bool json) {
  const Seen seen = look();
  // The clock is read once, so that now, now_epoch and the answer about the offer all speak of the
  // same moment.
  const auto clock_now = std::chrono::system_clock::now();
  const std::string now = now_text(clock_now);
  if (json) {
    // The record as settings.json holds it.
    Json sync = Json::parse(render_sync_document("", seen.record).value_or("{}"), nullptr, false);
    // Rounds down to whole seconds: 12.9 s gives 12.
    const std::int64_t now_epoch =
        std::chrono::floor<std::chrono::seconds>(clock_now).time_since_epoch().count();
    // The sync member is taken from a rendered document, so it has the form that settings.json
    // uses. If rendering fails, the text "{}" stands in, which has no such member, and sync is
    // null. The ordered Json type keeps the keys in the order written here.
    Json said = {{"version", JSON_VERSION},
                 {"settings", seen.file.string()},
                 {"stored", seen.stored},
                 {"sync", sync.is_object() && sync.contains("sync") ? sync["sync"] : Json(nullptr)},
                 {"now", now},
                 {"now_epoch", now_epoch},
                 {"offer_due", should_offer(seen.record, now)}};
    // An indent of -1 keeps the object on one line. The replace handler puts U+FFFD in place of
    // bytes that are not valid UTF-8, where the default handler would throw.
    std::cout << said.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    return 0;
  }
  const SyncSettings& r = seen.record;
  // The lines are collected before printing because the key column's width depends on which
  // members are set.
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("state", std::string(sync_state_name(r.state)) +
                                  (seen.stored ? "" : " (no record stored)"));
  // An unset member gets no line at all. A value from the file may hold control characters, hence
  // displayable.
  auto text = [&](const char* key, const std::optional<std::string>& value) {
    if (value) lines.emplace_back(key, displayable(*value));
  };
  // A zero count is left out like an unset member.
  auto count = [&](const char* key, std::uint32_t value) {
    if (value) lines.emplace_back(key, std::to_string(value));
  };
  text("remote_url", r.remote_url);
  text("last_prompted_ts", r.last_prompted_ts);
  text("remind_after_ts", r.remind_after_ts);
  text("acked_ts", r.acked_ts);
  count("consecutive_failures", r.consecutive_failures);
  count("recovered_aborts", r.recovered_aborts);
  text("last_failure_ts", r.last_failure_ts);
  text("last_failure_reason", r.last_failure_reason);
  text("next_retry_after_ts", r.next_retry_after_ts);
  lines.emplace_back("offer", offer_text(r, now));
  lines.emplace_back("settings", displayable(seen.file.string()));
  // Byte length serves as the width because the keys are ASCII. With no optional member set, the
  // widest key is "settings" at 8, so "state" is padded with 3 blanks before the gap of 2.
  std::size_t width = 0;
  for (const auto& [key, value] : lines) width = std::max(width, key.size());
  for (const auto& [key, value] : lines) std::cout << pad_to(key, width) << "  " << value << '\n';
  return 0;
}

// The one line a change prints, or the failure to store it.
int stored(const std::expected<SyncSettings, IoError>& saved, const std::string& line) {
  if (!saved) return report(FAILURE, "cannot store the sync record: " + to_string(saved.error()));
  std::cout << line << '\n';
  return 0;
}

}  // namespace

// The app owns the subcommands, so the pointers put in line hold only while the app lives. CLI11
// also writes the parsed values into line later, so line must outlive the parse.
CLI::App* add_sync_subcommand(CLI::App& app, SyncCommandLine& line) {
  CLI::App* sync = app.add_subcommand(
      "sync",
      "Show or change where the user stands on cross-machine context sync.\n\n"
      "qel sync status [--json] | decline | remind-later [--for DURATION] | enable --remote URL "
      "| reset; 'qel sync COMMAND --help' explains each. The record lives in settings.json in the qel home as its member sync; the sync offer "
      "reads it. Each change prints one line saying what it stored. Runs no gh.");
  // Exactly one subcommand must be given; sync_command depends on this when it takes the case left
  // over as reset.
  sync->require_subcommand(1);
  line.status = sync->add_subcommand(
      "status",
      "Print the sync state, the members that are set, and whether the offer is due.\n\n"
      "One \"key  value\" line each. Creates nothing and runs no gh.");
  line.status->add_flag("--json", line.json,
                        "print one JSON object: settings (the file), stored (whether it holds a "
                        "record that reads), sync (the record's ten members as stored, the "
                        "defaults otherwise), now, offer_due (whether the state lets the offer "
                        "be made now; it is made only when gh answers too)");
  line.decline =
      sync->add_subcommand("decline", "Decline sync: state declined; the offer is not made again.");
  line.remind_later = sync->add_subcommand(
      "remind-later", "Defer the offer: state remind-later, due again after DURATION.");
  // The 12h in this help text repeats the initial value of delay in SyncCommandLine, so the two
  // must change together.
  line.remind_later
      ->add_option("--for", line.delay,
                   "the deferral: 90 (seconds), 30s, 5m, 2h or 7d (default 12h)")
      ->type_name("DURATION");
  line.enable = sync->add_subcommand(
      "enable",
      "Record sync as set up: state enabled, with the remote repository URL.\n\n"
      "URL is a git remote: https://HOST/PATH, ssh://[USER@]HOST/PATH or USER@HOST:PATH. The "
      "repository and its content are not touched.");
  // CLI11 refuses enable without this option, which leaves sync_command with just the form of the
  // URL to check.
  line.enable->add_option("--remote", line.remote, "the remote repository's URL")
      ->type_name("URL")
      ->required();
  // No pointer is kept for reset, because sync_command recognises it by elimination.
  sync->add_subcommand(
      "reset",
      "Clear the sync record: state unset, so that the offer is made again.\n\n"
      "Clears every member of the record: remote_url, last_prompted_ts, remind_after_ts, "
      "acked_ts, the failure counts, times and reason. The rest of settings.json stays.");
  return sync;
}

// Needs the pointers that add_sync_subcommand sets; they are null before it runs. A new subcommand
// must have its own test above the last return, or it would reset the record.
int sync_command(const SyncCommandLine& line) {
  const auto now = std::chrono::system_clock::now();
  if (line.status->parsed()) return status_command(line.json);
  if (line.decline->parsed())
    return stored(record_sync_choice(SyncChoice::Decline, now),
                  "sync declined: the offer will not be made again");
  if (line.remind_later->parsed()) {
    // The duration is checked before the record is touched, so a bad one changes nothing.
    const std::optional<std::int64_t> seconds = checked_duration("--for", line.delay);
    if (!seconds) return USAGE_ERROR;
    // The result is held in a variable because the message quotes the time that was stored. That
    // message is built before stored looks for an error, so it must cope with a failed save, and
    // uses an empty text then.
    auto saved = remind_sync_later(now, std::chrono::seconds(*seconds));
    return stored(saved, "sync offer deferred: due again at " +
                             (saved ? saved->remind_after_ts.value_or("") : std::string()));
  }
  if (line.enable->parsed()) {
    // A URL of the wrong form is turned away before enable_sync runs, leaving the record as it
    // was.
    if (!is_git_remote_url(line.remote))
      return report(USAGE_ERROR, "not a git remote URL: '" + displayable(line.remote) +
                                     "' (expected https://HOST/PATH, ssh://HOST/PATH or "
                                     "USER@HOST:PATH)");
    return stored(enable_sync(line.remote), "sync enabled with remote " + displayable(line.remote));
  }
  // reset, the one left.
  return stored(reset_sync(), "sync record reset: state unset; the offer is due again");
}

}  // namespace qel
