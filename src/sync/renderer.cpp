#include "qel/sync_offer.h"

#include <cstdio>

#include "qel/clock.h"
#include "qel/delivery.h"
#include "qel/settings.h"

namespace qel {

const std::string_view SYNC_PROMPT_FROM_ID = "ostrel-sync-prompt";

// Eight one-line paragraphs separated by one empty line. The dashes are
// U+2014; the agent shows the option labels verbatim, so not a byte changes.
const std::string_view SYNC_PROMPT_INSTRUCTIONS =
    "Render an AskUserQuestion offering cross-machine Ostrel context sync via a private GitHub "
    "repo (`qel-agent-storage`).\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line, e.g. \"Cross-machine "
    "Ostrel context sync via a private GitHub repo is available.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Enable now\" \u2014 On selection: run /ostrel-sync-setup to configure the private "
    "GitHub repo and enable sync.\n"
    "\n"
    "  2. \"No, never\" \u2014 On selection: the sync is marked declined; you will not be "
    "re-prompted. Acknowledge briefly (\"OK, won't ask again.\") and continue with the user's "
    "prior intent. (The decline is recorded automatically by the sync state machine.)\n"
    "\n"
    "  3. \"Remind me in 12h\" \u2014 On selection: defer the offer. Acknowledge briefly (\"OK, "
    "I'll ask again later.\") and continue. (The 12h cooldown is recorded automatically by the "
    "sync state machine.)\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking) as \"Remind me in 12h\", and "
    "explicit refusals (no / never) as \"No, never\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on "
    "before this prompt.";

std::string_view to_string(RenderOutcome outcome) {
  return outcome == RenderOutcome::Delivered ? "Delivered" : "NotDelivered";
}

// The instructions go in unescaped, which keeps the tags readable because the text holds neither
// an angle bracket nor an ampersand.
std::string sync_prompt_envelope() {
  std::string envelope = "<qel-ostrel-sync-prompt>\n  <instructions>\n";
  envelope += SYNC_PROMPT_INSTRUCTIONS;
  envelope += "\n  </instructions>\n</qel-ostrel-sync-prompt>";
  return envelope;
}

bool should_offer(const SyncSettings& settings, std::string_view now) {
  switch (settings.state) {
    case SyncState::Unset: return true;
    case SyncState::RemindLater:
      // Byte-wise order; for two texts in the one timestamp form it is the
      // order in time.
      return !settings.remind_after_ts || std::string_view(*settings.remind_after_ts) <= now;
    case SyncState::Enabled:
    case SyncState::Declined:
    case SyncState::Failing: return false;
  }
  return false;
}

RenderOutcome render_sync_prompt(std::string_view owl_id) {
  return render_sync_prompt_reporting(owl_id).outcome;
}

SyncPromptReport render_sync_prompt_reporting(std::string_view owl_id) {
  SyncSettings settings = load_sync_settings();
  std::string now = now_text(std::chrono::system_clock::now());
  // The probe runs on every call, also in states that never offer.
  bool gh = gh_available();
  if (!gh || !should_offer(settings, now)) return {};

  SyncPromptReport report;
  report.delivery = try_deliver_message(owl_id, SYNC_PROMPT_FROM_ID, sync_prompt_envelope());
  // Recorded whatever delivery did: the offer time is never read back, so
  // an offer whose envelope was dropped stays due all the same.
  settings.last_prompted_ts = now;
  (void)save_sync_settings(settings);
  report.outcome = RenderOutcome::Delivered;
  return report;
}

}  // namespace qel
