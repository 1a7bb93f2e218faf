/*
 * Prints where an owl's files are and what waits in them, for people and for scripts.
 * add_status_subcommand declares one command by name and ties its options to the caller's
 * StatusLine; once CLI11 has parsed, run_status_subcommand is called with the same name and the
 * StatusLine that parsing filled. The status command takes a single HomeStatus, reports the read
 * errors in it, then prints it as JSON or as a table, so both forms draw on the same data. A read
 * error lowers the exit status but does not stop the printing.
 */
#include "status_commands.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "command_line.h"
#include "generate.h"
#include "qel/json.h"
#include "qel/owlery.h"
#include "qel/status.h"
#include "qel/unverified.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

int perch_command(const StatusLine& o) {
  // Without a perch path the command ends before it prints, so a script that captures the output
  // gets a path or nothing.
  std::optional<fs::path> dir = checked_perch(o.owl, Home::Look);
  if (!dir) return USAGE_ERROR;
  std::cout << dir->string() << '\n';
  return 0;
}

int home_command() {
  // Called for its effect alone: what it finds changes neither the paths printed below nor the
  // exit status.
  checked_owlery_path();
  std::cout << qel_home_path().string() << '\n' << owlery_path().string() << '\n';
  return 0;
}

// An age in its largest whole unit: "45s", "12m", "5h", "3d".
std::string age_text(std::int64_t seconds) {
  // A time stamp later than the clock gives a negative age, which is shown as "0s".
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  // Division truncates, so an age is not overstated: 3599 gives "59m" and 7199 gives "1h".
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

// The address passes through displayable because a control character in it would act on the
// terminal. A receiver without a pid simply lacks that part.
std::string receiver_text(const OwlStatus& owl) {
  if (owl.receiver == ReceiverState::None) return "none";
  std::string text = std::string(receiver_state_name(owl.receiver)) + " " +
                     (owl.address.empty() ? "(no address)" : displayable(owl.address));
  if (owl.pid) text += " pid " + std::to_string(*owl.pid);
  return text;
}

int status_command(const StatusLine& o) {
  checked_owlery_path();
  const HomeStatus status = home_status();
  // Errors are gathered here instead of ending the command: what could be read is still printed,
  // and each return below turns this flag into the exit status.
  bool failed = false;
  if (status.owlery_error) {
    say("cannot list " + shown(status.owlery) + ": " + to_string(*status.owlery_error));
    failed = true;
  }
  if (status.registry_error) {
    say("cannot read " + shown(status.owlery / ".registry") + ": " +
        to_string(*status.registry_error));
    failed = true;
  }
  // One owl can have both errors, so they are tested apart and both are reported.
  for (const OwlStatus& owl : status.owls) {
    if (owl.spool_error) {
      say("cannot read " + shown(owl.perch / "spool.db") + ": " + to_string(*owl.spool_error));
      failed = true;
    }
    if (owl.unverified_error) {
      say("cannot read " + shown(owl.perch / UNVERIFIED_FILE) + ": " +
          to_string(*owl.unverified_error));
      failed = true;
    }
  }
  // This comes after the error reports, so a --json run makes them too and returns FAILURE in the
  // same cases.
  if (o.json) {
    std::cout << status_json(status) << '\n';
    return failed ? FAILURE : 0;
  }
  std::string sync(sync_state_name(status.sync.state));
  if (status.sync.last_prompted_ts)
    sync += ", last offered " + displayable(*status.sync.last_prompted_ts);
  std::cout << "home    " << shown(status.home) << (status.home_exists ? "" : " (not created yet)")
            << "\nowlery  " << shown(status.owlery) << "\nsync    " << sync << '\n';
  if (status.owls.empty()) {
    std::cout << "no owls\n";
    return failed ? FAILURE : 0;
  }
  std::vector<std::string> names;
  // Starting from the header's own width keeps "OWL" aligned when the ids are shorter.
  std::size_t name_width = std::string_view("OWL").size();
  for (const OwlStatus& owl : status.owls) {
    // The indent and the note are part of the name, so they count in the width: a nested "hoot"
    // with no perch becomes "  hoot (no perch)", 17 columns. One name is added for each owl, in
    // order, which is what lets the table loop use the same index for both vectors.
    names.push_back((owl.parent.empty() ? "" : "  ") + displayable(owl.id) +
                    (owl.has_perch ? "" : " (no perch)"));
    name_width = std::max(name_width, display_width(names.back()));
  }
  std::cout << '\n' << pad_to("OWL", name_width) << "  PENDING  OLDEST  RECEIVER\n";
  for (std::size_t i = 0; i < status.owls.size(); ++i) {
    const OwlStatus& owl = status.owls[i];
    // An unreadable spool shows "?", since a 0 would claim that nothing waits.
    const std::string pending = owl.spool_error ? "?" : std::to_string(owl.pending);
    const std::string oldest =
        owl.oldest_pending_at ? age_text(status.now - *owl.oldest_pending_at) : "-";
    // The count is right-aligned under the 7 letters of PENDING: "42" gets 5 blanks. The min stops
    // the unsigned subtraction from wrapping around when the count has more than 7 digits.
    std::cout << pad_to(names[i], name_width) << "  "
              << std::string(7 - std::min<std::size_t>(7, pending.size()), ' ') << pending << "  "
              << pad_to(oldest, 6) << "  " << receiver_text(owl) << '\n';
  }
  // True until the first line is printed; std::exchange then clears it, so one blank line parts
  // the table from these lines, and none appears when there are no such frames.
  bool first_kept = true;
  for (const OwlStatus& owl : status.owls) {
    if (owl.unverified == 0) continue;
    const std::string owl_id = displayable(owl.id);
    std::cout << (std::exchange(first_kept, false) ? "\n" : "") << owl_id << ": " << owl.unverified
              << (owl.unverified == 1
                      ? " frame kept apart (its sender closed before it could be told)"
                      : " frames kept apart (their senders closed before they could be told)")
              << "; see qel recv --unverified " << owl_id << '\n';
  }
  return failed ? FAILURE : 0;
}

}  // namespace

// CLI11 keeps references to the members of o and writes them while parsing, after this function
// has returned, so o must live that long. A name other than the first three registers __owls,
// whose empty group hides it from the help.
void add_status_subcommand(CLI::App& app, std::string_view name, StatusLine& o) {
  if (name == "perch") {
    CLI::App* perch =
        app.add_subcommand("perch", "Print the perch directory of OWL, creating nothing.");
    perch->add_option("OWL", o.owl, OWL_HELP)->required();
  } else if (name == "home") {
    app.add_subcommand("home",
                       "Print the qel home, then the owlery, one a line, creating nothing.");
  } else if (name == "status") {
    CLI::App* status = app.add_subcommand(
        "status",
        "Show the home at a glance: every owl, what waits for it, who listens.\n\n"
        "Prints the home, the owlery and the sync state, then every owl with a perch (nested "
        "ones under their parent) with its pending messages, the age of the oldest, and its "
        "receiver: none, live (its process runs and its address accepts) or stale (a "
        "registration left behind), then a line for each owl with frames kept apart (see qel "
        "recv --unverified). Writes nothing.");
    status->add_flag("--json", o.json, "print one JSON object");
  } else {
    // The completions' list of owl ids, one a line; creates nothing.
    app.add_subcommand("__owls", "Print the owl ids of the owlery.")->group("");
  }
}

// The names must match those in add_status_subcommand, since one without a test here falls through
// to the list of ids. An empty owlery prints nothing and still returns 0.
int run_status_subcommand(std::string_view name, const StatusLine& line) {
  if (name == "perch") return perch_command(line);
  if (name == "home") return home_command();
  if (name == "status") return status_command(line);
  for (const std::string& id : owl_ids(owlery_path())) std::cout << id << '\n';
  return 0;
}

}  // namespace qel
