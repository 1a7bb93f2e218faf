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

// The most bytes one answer line takes, JSON and all: within the 10,000 that
// both hosts pass to the model whole (docs/design.md, the hook).
inline constexpr std::size_t HOOK_ANSWER_BUDGET = 9000;

// How long the hook waits for another reader of the owl (qel recv, qel mcp)
// to let go of the reader lock before it takes nothing.
inline constexpr std::chrono::milliseconds HOOK_LOCK_WAIT{500};

// How long the hook waits, after an offer went live to the owl's receiver,
// for that receiver to store it in the spool.
inline constexpr std::chrono::milliseconds HOOK_OFFER_WAIT{500};

// The longest one `qel hook` run lasts, a write to a host that does not read
// included: past it the run ends with status 0 and one line on standard
// error, and rows whose answer was not written stay pending.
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

// The owl id of a project directory (UTF-8, either separator): its last
// component made a plain perch name ("My Project" gives "My-Project",
// "api-w2" gives "api_w2"; docs/design.md, the hook). Never fails: nothing
// left gives FALLBACK_OWL_ID.
std::string owl_id_for_directory(std::string_view directory);

// The owl a hook call is for: `option` (--owl) when given, else the
// environment variable QEL_OWL when set and not empty, else
// owl_id_for_directory of the input's cwd.
// On success the id, checked: UTF-8, a valid perch name, no control
// character. On failure why not, as one line.
[[nodiscard]] std::expected<std::string, std::string> hook_owl_id(
    const std::optional<std::string>& option, const HookInput& input);

// Writes one answer line; returns true once it is written and flushed,
// false when the output failed.
using WriteAnswer = std::function<bool(std::string_view line)>;

// What a hook call took.
struct HookTaken {
  std::int64_t shown = 0;    // messages shown, and marked delivered
  std::int64_t waiting = 0;  // pending and left for later
};

// Answers one hook call for the owl `owl_id` of `perch_dir`: the pending
// rows that fit `budget`, framed as docs/design.md (the hook) shows, handed
// to `write` under the reader lock, and marked only once `write` returned
// true; an event without an answer, or nothing pending, touches nothing.
// On success what was shown and what waits. On failure the error, no row
// marked: ReaderBusy, OutputFailed (`write` returned false), or Failed (the
// spool; for a mark, after the line was written, the rows left pending).
[[nodiscard]] std::expected<HookTaken, AgentError> answer_hook(
    const std::filesystem::path& perch_dir, std::string_view owl_id, const HookInput& input,
    const WriteAnswer& write, std::chrono::milliseconds lock_wait = HOOK_LOCK_WAIT,
    std::size_t budget = HOOK_ANSWER_BUDGET);

// Waits up to `limit` for a pending row from `from_id` with an id above
// `after_id` in the perch's spool, looking every 10 ms, reading only. True
// once there is one; false when none came in time (a spool that cannot be
// read holds none).
bool wait_for_pending_row(const std::filesystem::path& perch_dir, std::string_view from_id,
                          std::int64_t after_id, std::chrono::milliseconds limit);

}  // namespace qel

#endif  // QEL_HOOK_H_
