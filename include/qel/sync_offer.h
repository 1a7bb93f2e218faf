#ifndef QEL_SYNC_OFFER_H_
#define QEL_SYNC_OFFER_H_

// The sync offer: decides from the stored sync state and from gh whether to
// offer cross-machine context sync, and delivers the offer envelope
// (docs/design.md, the sync offer).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/delivery.h"
#include "qel/settings.h"

namespace qel {

// Runs "gh --version" (through PATH, its streams on the null device) and
// looks once after 500 ms. True when gh has ended with exit code 0 by then;
// false otherwise (a gh still running is ended and reaped; one that cannot
// be started gives false at once). No child outlives the call.
bool gh_available();

enum class RenderOutcome { Delivered, NotDelivered };

// "Delivered" or "NotDelivered". Never fails.
std::string_view to_string(RenderOutcome outcome);

// The sender id of the offer, "ostrel-sync-prompt".
extern const std::string_view SYNC_PROMPT_FROM_ID;

// The 1,255 bytes inside <instructions>.
extern const std::string_view SYNC_PROMPT_INSTRUCTIONS;

// The 1,341-byte message body: the instructions inside the
// <qel-ostrel-sync-prompt> and <instructions> tags, no final line feed.
std::string sync_prompt_envelope();

// Whether to offer, once gh has answered, at the now text `now`: true for
// unset, and for remind-later when remind_after_ts is absent or `now` does
// not sort before it (byte order, never parsed); false for enabled,
// declined and failing. Never fails; touches nothing.
bool should_offer(const SyncSettings& settings, std::string_view now);

// Probes gh (always, about 500 ms) and, when it answers and should_offer
// agrees, hands the envelope to delivery for `owl_id` and records
// last_prompted_ts. Delivered once an offer is made, whatever delivery did
// (the state stays, so a dropped envelope is offered again); else
// NotDelivered, no settings written.
RenderOutcome render_sync_prompt(std::string_view owl_id);

// What an offer came to: the outcome, and the result of try_deliver_message
// when the envelope was handed to it (absent when no offer was made).
struct SyncPromptReport {
  RenderOutcome outcome = RenderOutcome::NotDelivered;
  std::optional<std::expected<Delivered, AgentError>> delivery{};
};

// render_sync_prompt, step for step, also telling the caller what delivery
// did with the envelope: where it went (a caller that shows the owl's spool
// next waits for a live receiver to store it), or why it was dropped.
SyncPromptReport render_sync_prompt_reporting(std::string_view owl_id);

}  // namespace qel

#endif  // QEL_SYNC_OFFER_H_
