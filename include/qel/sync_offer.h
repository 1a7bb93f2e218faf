#ifndef QEL_SYNC_OFFER_H_
#define QEL_SYNC_OFFER_H_

// The sync offer: decides from the stored sync state and from gh whether to
// offer cross-machine context sync, and delivers the offer envelope.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/delivery.h"
#include "qel/settings.h"

namespace qel {

// Runs "gh --version" (found through PATH, all three streams on the null
// device), sleeps 500 ms once, then looks once without waiting: true when gh
// has ended with exit code 0 by then. A gh still running is terminated and
// reaped (false); one that cannot be started gives false at once. Nothing
// is written anywhere and no child outlives the call.
bool gh_available();

enum class RenderOutcome { Delivered, NotDelivered };

// "Delivered" / "NotDelivered".
std::string_view to_string(RenderOutcome outcome);

// The sender id of the offer, "ostrel-sync-prompt".
extern const std::string_view SYNC_PROMPT_FROM_ID;

// The 1,255 bytes inside <instructions>.
extern const std::string_view SYNC_PROMPT_INSTRUCTIONS;

// The 1,341-byte message body: the instructions inside the
// <qel-ostrel-sync-prompt> and <instructions> tags, no final line feed.
std::string sync_prompt_envelope();

// Whether to offer, once gh has answered, to a user whose stored record is
// `settings`, at the now text `now`: for state unset, and for remind-later
// when remind_after_ts is absent or `now` does not sort before it (plain
// byte-wise order; the stored text is never parsed). Never for enabled,
// declined or failing. Reads only state and remind_after_ts; touches
// nothing.
bool should_offer(const SyncSettings& settings, std::string_view now);

// Loads the sync settings, takes the now text, probes gh (always, ~500 ms,
// before the state is looked at), and offers when gh answers and
// should_offer agrees. An offer hands the envelope to deliver_message for
// `owl_id` first, then saves the loaded record with last_prompted_ts = now
// (its result ignored) and returns Delivered, whatever delivery did: the
// state is unchanged, so an envelope that was dropped is offered again.
// Without an offer returns NotDelivered and writes no settings.
RenderOutcome render_sync_prompt(std::string_view owl_id);

// What an offer came to: the outcome, and the result of try_deliver_message
// when the envelope was handed to it (absent when no offer was made).
struct SyncPromptReport {
  RenderOutcome outcome = RenderOutcome::NotDelivered;
  std::optional<std::expected<Delivered, DeliveryError>> delivery{};
};

// render_sync_prompt, step for step, also telling the caller what delivery
// did with the envelope: where it went (a caller that shows the owl's spool
// next waits for a live receiver to store it), or why it was dropped.
SyncPromptReport render_sync_prompt_reporting(std::string_view owl_id);

}  // namespace qel

#endif  // QEL_SYNC_OFFER_H_
