#ifndef QEL_SYNC_ANSWER_H_
#define QEL_SYNC_ANSWER_H_

// The user's answer to the sync offer, and the moves of the sync record that
// follow from it, made for the agent or by hand (qel sync). Every move loads
// the record, changes what it names and saves it, every other member carried
// through. How an answer is read: docs/design.md, the sync offer.

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "qel/error.h"
#include "qel/settings.h"

namespace qel {

enum class SyncChoice { Enable, Decline, RemindLater };

// How long "Remind me in 12h" defers the offer.
inline constexpr std::chrono::hours SYNC_REMIND_DELAY{12};

// On success the choice an answer text stands for, read as words: a label's
// words, else a continuation phrase (RemindLater, which wins over a refusal
// beside it), else an explicit refusal (Decline). On failure (agreement, an
// empty answer, anything else) nullopt, and nothing is to be recorded.
[[nodiscard]] std::optional<SyncChoice> classify_sync_answer(std::string_view answer);

// The choice recorded in an AskUserQuestion call, from the host's tool_input
// and tool_response as JSON text, in any of the forms the hosts send. On
// success classify_sync_answer of the offer's question's answer. On failure
// (no question carries the three labels, the JSON does not parse, the answer
// is absent or skipped, or stands for no choice) nullopt.
[[nodiscard]] std::optional<SyncChoice> sync_choice_from_ask(std::string_view tool_input_json,
                                                             std::string_view tool_response_json);

// Records `choice` made at `now`: Decline sets declined, RemindLater defers
// by SYNC_REMIND_DELAY, Enable sets acked_ts and leaves the state to
// enable_sync. On success the stored record. On failure the IoError, nothing
// changed. Fatal where save_sync_settings is, and when `now` is before 1970.
[[nodiscard]] std::expected<SyncSettings, IoError> record_sync_choice(
    SyncChoice choice, std::chrono::system_clock::time_point now);

// Defers the offer: remind-later, remind_after_ts = now + `delay` (0 makes it
// due at once). On success the stored record. On failure the IoError,
// nothing changed. Fatal as record_sync_choice.
[[nodiscard]] std::expected<SyncSettings, IoError> remind_sync_later(
    std::chrono::system_clock::time_point now, std::chrono::seconds delay);

// True when `url` reads as a git remote: https://HOST/PATH,
// ssh://[USER@]HOST[:PORT]/PATH or USER@HOST:PATH, HOST and PATH not empty,
// no blank, control character, invalid UTF-8 or leading "-". False for
// anything else (http, git and file schemes, local paths among it).
bool is_git_remote_url(std::string_view url);

// Sync set up: state enabled, remote_url as given (callers check it with
// is_git_remote_url first). On success the stored record. On failure the
// IoError (a URL that is not UTF-8 among them), nothing changed. Fatal where
// save_sync_settings is.
[[nodiscard]] std::expected<SyncSettings, IoError> enable_sync(std::string_view remote_url);

// Back to the default record, so that the offer is made again; other
// members of settings.json stay. On success the stored record. On failure
// the IoError, nothing changed. Fatal where save_sync_settings is.
[[nodiscard]] std::expected<SyncSettings, IoError> reset_sync();

}  // namespace qel

#endif  // QEL_SYNC_ANSWER_H_
