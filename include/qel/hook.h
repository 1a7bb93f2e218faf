#ifndef QEL_HOOK_H_
#define QEL_HOOK_H_

// What an agent host's hook shows its agent: the owl's pending messages put
// into the host's turn (session start, each prompt, after each tool call,
// and at the end of a turn), each taken exactly once and only after the
// host has the answer carrying it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/receiver.h"

namespace qel {

// The hook input read at most: the hosts send one JSON object of a few
// kilobytes (a tool's input and response among them); a larger one is
// refused, unread past this.
inline constexpr std::size_t MAX_HOOK_INPUT = std::size_t{4} << 20;

// The most bytes one answer line takes, JSON and all. The hosts pass a
// hook's text to the model whole only up to a cap: Claude Code 10,000
// characters (UTF-16 units) of additionalContext, Codex CLI 10,000 bytes of
// UTF-8 of additionalContext or a Stop reason; past it Claude Code shows the
// model the first 2 KB and a file name, Codex the two ends around a cut,
// saving the whole in a file other accounts may read. A text is never longer
// than its JSON form, nor has more characters than bytes, so a line within
// 9,000 bytes passes whole through both, with room to spare.
inline constexpr std::size_t HOOK_ANSWER_BUDGET = 9000;

// How long the hook waits for another reader of the owl (qel recv, qel mcp)
// to let go of the reader lock before it takes nothing.
inline constexpr std::chrono::milliseconds HOOK_LOCK_WAIT{500};

// How long the hook waits, after an offer went live to the owl's receiver,
// for that receiver to store it in the spool.
inline constexpr std::chrono::milliseconds HOOK_OFFER_WAIT{500};

// The longest one `qel hook` run lasts. Each wait inside has its own bound
// (the reader lock HOOK_LOCK_WAIT, gh 500 ms, a live offer 2 s to connect
// and 2 s a stall, HOOK_OFFER_WAIT, SQLite's busy timeout 5 s); this one
// also bounds a write to a host that does not read. Past it the run ends
// with status 0 and one line on standard error, and rows whose answer was
// not written stay pending.
inline constexpr std::chrono::seconds HOOK_TIME_LIMIT{10};

// What owl_id_for_directory gives when nothing of the directory's name
// remains.
inline constexpr std::string_view FALLBACK_OWL_ID = "owl";

// One hook call as the hosts send it. Members the input lacks stay empty
// (false); tool_input and tool_response hold their JSON values as compact
// JSON text.
struct HookInput {
  std::string event;  // hook_event_name: "SessionStart", "Stop", ...
  std::string cwd;
  std::string tool_name;
  std::string tool_input;
  std::string tool_response;
  bool stop_hook_active = false;
};

// Reads the hook's JSON object. On success the input; on failure why not,
// as one line ("not JSON: ...", "not a JSON object", "hook_event_name is not
// a string").
[[nodiscard]] std::expected<HookInput, std::string> parse_hook_input(std::string_view json);

// The owl id of a project directory, `directory` as UTF-8 text (either
// separator, trailing ones ignored): its last component, with every byte
// other than an ASCII letter, digit, '-', '_' or '.' made '-', runs of '-'
// made one, and '-' and '.' taken off both ends. An id that would nest under
// another owl, or be of any kind but plain (ending in -w2, -ostrel, -torve or
// -kessa), has the '-' of that ending made '_': "api-w2" gives "api_w2".
// Nothing left (a root, "...", a name of symbols alone) gives
// FALLBACK_OWL_ID. The result is always a valid plain perch name.
std::string owl_id_for_directory(std::string_view directory);

// The owl a hook call is for: `option` (--owl) when given, else the
// environment variable QEL_OWL when set and not empty, else
// owl_id_for_directory of the input's cwd.
// On success the id, checked: UTF-8, a valid perch name, no control
// character. On failure why not, as one line.
[[nodiscard]] std::expected<std::string, std::string> hook_owl_id(
    const std::optional<std::string>& option, const HookInput& input);

// The answer line for `input`, without a line feed: for SessionStart,
// UserPromptSubmit and PostToolUse
//   {"hookSpecificOutput":{"hookEventName":EVENT,"additionalContext":TEXT}}
// for Stop, unless stop_hook_active (the host is already going on from a
// block), {"decision":"block","reason":TEXT}; other events get none.
//
// TEXT shows pending rows, oldest first. Its first line names the owl, the
// tag that frames each message and how to reply; then each message as
//   <qel-message-TOKEN from="SENDER" time="RFC3339" id="ID">
//   BODY
//   </qel-message-TOKEN>
// where TOKEN is eight hex digits that no shown body holds, attribute values
// are escaped (&amp; &quot; &lt; &gt;, and &#N; for control characters) and
// bodies are verbatim (bytes that are not UTF-8 show as U+FFFD). Messages
// are shown whole and in order while the line stays within `budget` bytes;
// one that would not fit in an answer of its own is passed over. When some
// wait, a last line says how many and how to take them (the MCP tool
// fetch_messages, `qel recv OWL`), and names each message passed over with
// its size. At most 256 rows are read, in pages of 16, and no page once
// 64 MiB of bodies have been.

// Writes one answer line; returns true once it is written and flushed,
// false when the output failed.
using WriteAnswer = std::function<bool(std::string_view line)>;

// What a hook call took.
struct HookTaken {
  std::int64_t shown = 0;    // messages shown, and marked delivered
  std::int64_t waiting = 0;  // pending and left for later
};

// Answers one hook call for the owl `owl_id` of `perch_dir`. For an event
// that gets no answer, and for a spool that a read-only look finds without
// pending rows, it touches nothing. Otherwise it takes the perch's reader
// lock (.reader-lock, as show_pending does), waiting up to `lock_wait`,
// reads the pending rows, and when there is something to say (a Stop only
// when a message is shown) hands the answer line to `write`; only once
// `write` has returned true are the shown rows marked delivered. A perch or
// spool that does not exist holds nothing and is not created.
// On success what was shown and what waits. On failure the error, and no
// row is marked: ReaderBusy when another reader held the lock all along,
// OutputFailed when `write` returned false, ReadFailure for the spool; a
// failed mark is a ReadFailure after the line was written, the rows staying
// pending.
[[nodiscard]] std::expected<HookTaken, ReadError> answer_hook(
    const std::filesystem::path& perch_dir, std::string_view owl_id, const HookInput& input,
    const WriteAnswer& write, std::chrono::milliseconds lock_wait = HOOK_LOCK_WAIT,
    std::size_t budget = HOOK_ANSWER_BUDGET);

// Waits up to `limit` for a pending row from `from_id` with an id above
// `after_id` to be in the perch's spool, looking every 10 ms. Returns
// whether one is. Reads only; creates nothing.
bool wait_for_pending_row(const std::filesystem::path& perch_dir, std::string_view from_id,
                          std::int64_t after_id, std::chrono::milliseconds limit);

}  // namespace qel

#endif  // QEL_HOOK_H_
