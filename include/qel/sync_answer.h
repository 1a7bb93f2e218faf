#ifndef QEL_SYNC_ANSWER_H_
#define QEL_SYNC_ANSWER_H_

// The user's answer to the sync offer, and the moves of the sync record that
// follow from it: the offer's envelope promises that a decline and a 12-hour
// deferral are recorded for the agent, and people and scripts make the same
// moves by hand. Every move loads the record, changes what it names and
// saves it with save_sync_settings, every other member (and every other
// top-level member of settings.json) carried through.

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

// The choice an answer text stands for, or nullopt when it stands for none.
// The answer is read as words: split at blanks and ASCII punctuation (the
// apostrophe, typographic one included, stays inside a word), ASCII letters
// compared without case; bytes beyond ASCII belong to words as they are.
//   1. The words of one of the offer's labels, "Enable now", "No, never",
//      "Remind me in 12h", whatever the case, blanks and punctuation: that
//      label's choice ("no, never!" and "REMIND ME IN 12H" count).
//   2. Else a freeform answer, classified as the offer's instructions ask:
//      a continuation phrase anywhere (later, not now, not yet, not right
//      now, ignore, stop asking, remind me, skip, another time, never mind)
//      gives RemindLater. It wins over every refusal word beside it: "not
//      now, but never mind" and "no, maybe later" defer, because a deferral
//      undoes itself in 12 hours and a decline is never asked again.
//   3. Else an explicit refusal gives Decline: at least one of no, nope,
//      nah, never, decline, and no word outside a short list of courtesy
//      words (thanks, thank you, way, not interested, sorry, please, don't
//      want it, ask again, ever, ...): "No thanks", "nope", "never ask me
//      again". Words that could turn the sense ("no problem", "no
//      preference", "no, enable it") leave it unclassified.
//   4. Else nullopt, and nothing is to be recorded: an empty or blank
//      answer, "yes", "yes please", "Enable now please" and other agreement
//      (the agent runs the setup, which records itself through `qel sync
//      enable`), and answers in other languages ("nein", "plus tard"), which
//      the instructions do not name.
[[nodiscard]] std::optional<SyncChoice> classify_sync_answer(std::string_view answer);

// The choice recorded in an AskUserQuestion call, from the host's
// tool_input and tool_response as JSON text. The offer's question is the
// first one of the input's "questions" (of the response's when the input
// has none) whose "options" carry all three labels, as rule 1 above reads a
// label. Its answer is, in this order:
//   - none when the response's "annotations" mark the question
//     "unanswered" as "skipped", "replied_in_chat" or "dismissed";
//   - the response's "answers" member under the question's text, else the
//     input's (the host collects answers into the input too);
//   - else the answer in the text shown to the model, where it follows its
//     question as "QUESTION"="ANSWER";
//   - else the response's "response", the text typed in place of a choice.
// The response is accepted as the tool's output object; as a JSON string
// holding that object or the text shown to the model; or as content: an
// array of {"type":"text","text":T} blocks, bare or under "content", where a
// T is the object as JSON or the text shown to the model. The input is
// accepted as an object or as a JSON string holding one.
// On success the answer's classify_sync_answer; nullopt when no question
// carries the labels, the JSON does not parse, or the answer is absent or
// stands for no choice.
[[nodiscard]] std::optional<SyncChoice> sync_choice_from_ask(std::string_view tool_input_json,
                                                             std::string_view tool_response_json);

// Records `choice` made at `now`: Decline sets the state declined;
// RemindLater sets remind-later with remind_after_ts = now +
// SYNC_REMIND_DELAY as now text; Enable sets acked_ts = now as now text and
// leaves the state alone (it changes when the setup succeeds, through
// enable_sync).
// On success returns the stored record; on failure the IoError of
// save_sync_settings, nothing changed. Fatal where save_sync_settings is,
// and when `now` lies before 1970.
[[nodiscard]] std::expected<SyncSettings, IoError> record_sync_choice(
    SyncChoice choice, std::chrono::system_clock::time_point now);

// Defers the offer: state remind-later, remind_after_ts = now + `delay` as
// now text (`delay` 0 makes the offer due at once).
// On success returns the stored record; on failure the IoError, nothing
// changed. Fatal as record_sync_choice.
[[nodiscard]] std::expected<SyncSettings, IoError> remind_sync_later(
    std::chrono::system_clock::time_point now, std::chrono::seconds delay);

// True when `url` reads as the address of a git remote, in one of three
// forms: https://HOST/PATH, ssh://[USER@]HOST[:PORT]/PATH, or the scp-like
// USER@HOST:PATH (git@github.com:me/qel-agent-storage.git). HOST and PATH
// are not empty; no blank, control character or invalid UTF-8 anywhere, and
// no leading "-", which git would take for an option. Other schemes (http,
// git, file) and local paths are refused.
bool is_git_remote_url(std::string_view url);

// Sync set up: state enabled, remote_url = `remote_url` as given. Callers
// check it with is_git_remote_url first. The failure members are carried
// through as they are.
// On success returns the stored record; on failure the IoError (a URL that
// is not valid UTF-8 among them), nothing changed. Fatal where
// save_sync_settings is.
[[nodiscard]] std::expected<SyncSettings, IoError> enable_sync(std::string_view remote_url);

// Back to the default record: state unset, every optional member absent,
// both counters 0, so that the offer is made again. Other top-level members
// of settings.json stay.
// On success returns the stored record; on failure the IoError, nothing
// changed. Fatal where save_sync_settings is.
[[nodiscard]] std::expected<SyncSettings, IoError> reset_sync();

}  // namespace qel

#endif  // QEL_SYNC_ANSWER_H_
