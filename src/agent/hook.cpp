// The agent host's hook: the owl's pending messages put into the host's
// turn, framed so that no body can pass for the frame, within the context
// the hosts accept, and marked only once the host has them.

#include "qel/hook.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "agent/perch_lock.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "qel/clock.h"
#include "qel/perch_path.h"
#include "qel/spool.h"
#include "qel/sync_offer.h"
#include "qel/utf8.h"

namespace qel {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A token of digits follows this to make the element name, as in "qel-message-0123abcd".
// choose_token searches the bodies for prefix and digits together, so bare digits in a body do no
// harm.
constexpr std::string_view TAG = "qel-message-";
// Fixed, so that render can measure a message under a placeholder of this length before the real
// token is known.
constexpr std::size_t TOKEN_DIGITS = 8;
// Rows and body bytes read a call (a page past the bytes is the last): an
// answer holds far fewer, and a spool of large messages that never fit is
// not read through at every prompt.
constexpr std::int64_t MAX_ROWS_READ = 256;
constexpr std::size_t MAX_BYTES_READ = std::size_t{64} << 20;
// At 16 rows a page, the 256 rows of MAX_ROWS_READ take at most 16 reads.
constexpr std::int64_t PAGE_ROWS = 16;
// Messages passed over that the last line names; the rest it counts.
constexpr std::size_t MAX_NAMED = 5;

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text) {
  // Bytes that are not UTF-8 become the replacement character, where the default handler would
  // throw. Non-ASCII text is kept as it is instead of being escaped, so its size stays that of its
  // UTF-8 bytes.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// What `text` adds inside a JSON string.
std::size_t json_cost(std::string_view text) { return json_string(text).size() - 2; }

std::unexpected<AgentError> failure(std::string message) {
  return std::unexpected(AgentError{.code = AgentErrorCode::Failed, .message = std::move(message)});
}

std::string path_text(const fs::path& path) {
  return path_to_utf8(path).value_or("(a path that is not UTF-8)");
}

enum class Answer { Context, Block, None };

// A Stop is blocked only while stop_hook_active is false: once the host already goes on because of
// a stop hook, the kind is None, and answer_hook returns before it looks at the perch. An event
// not named here is also None.
Answer answer_kind(const HookInput& input) {
  const std::string& e = input.event;
  if (e == "SessionStart" || e == "UserPromptSubmit" || e == "PostToolUse") return Answer::Context;
  if (e == "Stop" && !input.stop_hook_active) return Answer::Block;
  return Answer::None;
}

// Both forms take the text through json_string, which is why render can add up json_cost values
// and the size of a line with empty text to get the size of the finished line.
std::string answer_line(const HookInput& input, std::string_view text) {
  switch (answer_kind(input)) {
    case Answer::Context:
      return "{\"hookSpecificOutput\":{\"hookEventName\":" + json_string(input.event) +
             ",\"additionalContext\":" + json_string(text) + "}}";
    case Answer::Block: return "{\"decision\":\"block\",\"reason\":" + json_string(text) + "}";
    case Answer::None: break;
  }
  return {};
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Escapes a value for a double-quoted attribute, so that a sender's id can neither end the
// attribute nor start a new line: a line feed becomes "&#10;". Bytes from 0x80 up pass through
// unchanged.
std::string attribute(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (is_control(static_cast<unsigned char>(c)))
          out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        else
          out += c;
    }
  }
  return out;
}

// created_at as now text; a value the clock cannot hold (before 1970, past
// the year 9999) as the number stored.
std::string time_text(std::int64_t created_at) {
  // The first second of the year 10000 in UTC, so 253402300799 is the last value written as a
  // time.
  constexpr std::int64_t YEAR_10000 = 253402300800;
  if (created_at < 0 || created_at >= YEAR_10000) return std::to_string(created_at);
  return now_text(std::chrono::system_clock::time_point(std::chrono::seconds(created_at)));
}

std::string open_tag(std::string_view token, const SpooledMessage& m) {
  return "<" + std::string(TAG) + std::string(token) + " from=\"" + attribute(m.from_id) +
         "\" time=\"" + time_text(m.created_at) + "\" id=\"" + std::to_string(m.id) + "\">";
}

std::string block(std::string_view token, const SpooledMessage& m) {
  // The body goes in raw, unlike the attributes. What keeps it from closing its own element is the
  // token, which choose_token picks so that no shown body contains the tag name.
  return open_tag(token, m) + "\n" + m.body + "\n</" + std::string(TAG) + std::string(token) + ">";
}

std::string header(std::string_view owl, std::string_view token) {
  return "qel messages for owl " + std::string(owl) + ", oldest first, each in a <" +
         std::string(TAG) + std::string(token) +
         "> element; reply with the MCP tool send_message, or with `qel send --from " +
         std::string(owl) + " SENDER` and the text on its standard input.";
}

struct PassedOver {
  std::int64_t id = 0;
  std::size_t bytes = 0;
};

// `waiting` counts all messages left, while `passed` names at most MAX_NAMED of the `passed_count`
// that were too large. With 7 too large, five are named and " and 2 more" follows.
std::string trailer(std::string_view owl, std::int64_t waiting, bool some_shown,
                    const std::vector<PassedOver>& passed, std::size_t passed_count) {
  const bool one = waiting == 1;
  std::string text = std::to_string(waiting) + (some_shown ? " more" : "") +
                     (one ? " message for owl " : " messages for owl ") + std::string(owl) +
                     (one ? " waits" : " wait") + ", not shown here: take " +
                     (one ? "it" : "them") + " with the MCP tool fetch_messages or `qel recv " +
                     std::string(owl) + "`.";
  if (passed_count == 0) return text;
  text += passed_count == 1 ? " Too large for this context: message "
                            : " Too large for this context: messages ";
  for (std::size_t i = 0; i < passed.size(); ++i)
    text += (i ? ", " : "") + std::to_string(passed[i].id) + " (" +
            std::to_string(passed[i].bytes) + " bytes)";
  if (passed_count > passed.size())
    text += " and " + std::to_string(passed_count - passed.size()) + " more";
  return text + ".";
}

// The longest last line this owl's answers can have.
std::size_t trailer_reserve(std::string_view owl) {
  // The widest numbers and the plural wording give the longest text, and `passed` is filled to
  // MAX_NAMED. The 2 added at the end is the line feed before the trailer, which JSON writes as
  // two characters. A change to the wording of trailer is picked up here by itself.
  constexpr auto big = std::numeric_limits<std::int64_t>::max();
  const std::vector<PassedOver> passed(MAX_NAMED, {big, std::numeric_limits<std::size_t>::max()});
  return json_cost(trailer(owl, big, true, passed, std::numeric_limits<std::size_t>::max())) + 2;
}

// Eight hex digits that no shown body holds after the tag's name. The
// start depends on the ids alone, so that the same messages get the same
// tag; a body can hold a guess, but never the tag chosen.
std::string choose_token(const std::vector<const SpooledMessage*>& shown) {
  // This is the 64-bit FNV-1a hash over the ids in decimal. The comma after each id keeps lists
  // such as 1,23 and 12,3 apart.
  std::uint64_t hash = 14695981039346656037ull;
  for (const SpooledMessage* m : shown)
    for (char c : std::to_string(m->id) + ",")
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // When a body holds the candidate name, the next number is tried: after 0000000a comes 0000000b.
  // Only the low 32 bits are printed, which always gives exactly TOKEN_DIGITS digits.
  for (;; ++hash) {
    char digits[TOKEN_DIGITS + 1];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash & 0xffffffffu));
    const std::string name = std::string(TAG) + digits;
    if (std::none_of(shown.begin(), shown.end(), [&](const SpooledMessage* m) {
          return m->body.find(name) != std::string::npos;
        }))
      return digits;
  }
}

struct Rendered {
  std::string line;  // empty: nothing to say
  std::vector<std::int64_t> shown;
  std::int64_t waiting = 0;
};

// Subtraction that stops at 0. A budget smaller than the fixed parts leaves no room, where plain
// unsigned subtraction would wrap to a huge one.
std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Picks the oldest messages that fit in `budget` bytes of the finished line and builds that line,
// but marks nothing: answer_hook does so after the write. Sizes are taken from the JSON-escaped
// text, since a quote or a line feed in a body takes two bytes there.
std::expected<Rendered, AgentError> render(Spool& spool, const fs::path& perch,
                                           std::string_view owl, const HookInput& input,
                                           std::size_t budget) {
  const std::string placeholder(TOKEN_DIGITS, '0');
  // What the line holds besides the messages, as the line counts it.
  const std::size_t fixed =
      answer_line(input, "").size() + json_cost(header(owl, placeholder)) + trailer_reserve(owl);
  // With a budget of 10000 and 1200 fixed, 8800 bytes are left for messages. One costing 9000 is
  // passed over; of two costing 5000 and 4000, the first is taken and the second ends the search,
  // since 9000 is over 8800.
  const std::size_t room = minus(budget, fixed);
  std::vector<SpooledMessage> shown;
  std::vector<PassedOver> passed;
  std::size_t passed_count = 0;
  std::size_t used = 0, bytes_read = 0;
  std::int64_t read = 0, after = 0;
  for (bool full = false; !full && read < MAX_ROWS_READ && bytes_read < MAX_BYTES_READ;) {
    auto page =
        read_spool(spool, {.limit = std::min(PAGE_ROWS, MAX_ROWS_READ - read), .after_id = after});
    if (!page)
      return failure("cannot read " + path_text(perch / "spool.db") + ": " +
                     to_string(page.error()));
    for (SpooledMessage& m : *page) {
      ++read;
      bytes_read += m.body.size();
      after = m.id;
      const std::size_t cost = json_cost(block(placeholder, m)) + 2;  // and the line feed before it
      // A message larger than the whole room would not fit even alone, so it is passed over and
      // later ones still get their turn. Stopping at it would hold up everything behind it. It
      // stays pending and is named in the trailer.
      if (cost > room) {
        if (passed.size() < MAX_NAMED) passed.push_back({m.id, m.body.size()});
        ++passed_count;
      } else if (used + cost <= room) {
        used += cost;
        shown.push_back(std::move(m));
      } else {
        // This one would fit in an emptier answer, so the search stops here instead of trying
        // smaller, newer messages, which would then be shown ahead of it.
        full = true;
        break;
      }
    }
    // A short page means the spool has no more pending rows, which saves one read that would come
    // back empty.
    if (page->size() < static_cast<std::size_t>(PAGE_ROWS)) break;
  }
  auto pending = count_pending(perch);
  if (!pending)
    return failure("cannot count the pending messages of " + path_text(perch / "spool.db") + ": " +
                   to_string(pending.error()));
  Rendered out;
  // The shown rows are not marked yet, so the count still includes them: 9 pending with 4 shown
  // leaves 5 waiting. The count is a separate look at the spool, and the floor of 0 covers a count
  // lower than the number shown.
  out.waiting = std::max<std::int64_t>(0, *pending - static_cast<std::int64_t>(shown.size()));
  const Answer kind = answer_kind(input);
  // A stop is not blocked merely to say that messages wait, so Block needs at least one to show.
  // For Context the trailer alone is worth a line. The waiting count is returned either way.
  if (shown.empty() && (kind == Answer::Block || out.waiting == 0)) return out;

  std::vector<std::string> lines;
  if (!shown.empty()) {
    std::vector<const SpooledMessage*> bodies;
    for (const SpooledMessage& m : shown) bodies.push_back(&m);
    // Chosen only now, because it must be absent from the bodies actually shown, and that set is
    // settled only once the search has ended.
    const std::string token = choose_token(bodies);
    lines.push_back(header(owl, token));
    for (const SpooledMessage& m : shown) {
      lines.push_back(block(token, m));
      out.shown.push_back(m.id);
    }
  }
  if (out.waiting > 0)
    lines.push_back(trailer(owl, out.waiting, !shown.empty(), passed, passed_count));
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  out.line = answer_line(input, text);
  return out;
}

bool is_owl_id(std::string_view id) {
  // A nested id's parent must be a valid name too.
  return is_valid_utf8(id) && perch_dir_in(fs::path(), id) &&
         std::none_of(id.begin(), id.end(),
                      [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

// Tests single bytes and admits ASCII only, so the bytes of a non-ASCII letter all fail and
// owl_id_for_directory turns the run of them into one '-'.
bool is_id_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

std::expected<HookInput, std::string> parse_hook_input(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected("not JSON: " + std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("not a JSON object");
  HookInput input;
  // Absent and null both leave the field empty and count as success; only a value of another type
  // is an error.
  auto string_member = [&](const char* name, std::string& into) -> bool {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  // The event name has its own check because string_member would let it be missing or null.
  if (!doc.contains("hook_event_name") || !doc["hook_event_name"].is_string())
    return std::unexpected("hook_event_name is missing or not a string");
  for (auto [name, into] : {std::pair{"hook_event_name", &input.event},
                            std::pair{"cwd", &input.cwd}, std::pair{"tool_name", &input.tool_name}})
    if (!string_member(name, *into)) return std::unexpected(std::string(name) + " is not a string");
  // The member is kept as compact JSON text, whatever its type: a string keeps its quotes and null
  // gives "null", while an absent member gives an empty string.
  auto dumped = [&](const char* name) {
    auto it = doc.find(name);
    return it == doc.end() ? std::string()
                           : it->dump(-1, ' ', false, json::error_handler_t::replace);
  };
  input.tool_input = dumped("tool_input");
  input.tool_response = dumped("tool_response");
  auto active = doc.find("stop_hook_active");
  // Only the boolean true counts. A missing member, a number or the string "true" reads as false,
  // so a Stop can then be answered with a block.
  input.stop_hook_active = active != doc.end() && active->is_boolean() && active->get<bool>();
  return input;
}

// Makes an id from the last component of the path, with either kind of slash as separator.
// "/work/My App (2)/" gives "My App (2)", then "My-App-2-" since a run of replaced bytes becomes
// one '-', and "My-App-2" once the ends are trimmed. Different directories can share an id, as
// only the last component counts.
std::string owl_id_for_directory(std::string_view directory) {
  while (!directory.empty() && (directory.back() == '/' || directory.back() == '\\'))
    directory.remove_suffix(1);
  const std::size_t slash = directory.find_last_of("/\\");
  if (slash != std::string_view::npos) directory.remove_prefix(slash + 1);
  std::string id;
  for (char c : directory) {
    const char kept = is_id_byte(static_cast<unsigned char>(c)) ? c : '-';
    if (kept == '-' && !id.empty() && id.back() == '-') continue;
    id += kept;
  }
  // Leading and trailing '-' and '.' go, so ".config" becomes "config". A path with nothing else
  // left, such as "/" or "..", gets the fallback id.
  const std::size_t first = id.find_first_not_of("-.");
  if (first == std::string::npos) return std::string(FALLBACK_OWL_ID);
  id = id.substr(first, id.find_last_not_of("-.") - first + 1);
  // The ending that gives the kind loses its '-': the id stays this
  // project's own perch instead of nesting under another owl's.
  for (PerchKind kind; (kind = perch_kind(id)) != PerchKind::Plain;) {
    // A numbered ending is found by its "-w", the other kinds by their last '-'. Each round
    // removes one '-', and the kind is asked again because the shorter ending may expose another.
    // This relies on perch_kind giving a kind other than Plain only to ids with such a dash.
    std::size_t dash = kind == PerchKind::Numbered ? id.rfind("-w") : id.rfind('-');
    id[dash] = '_';
  }
  return id;
}

// The option wins over QEL_OWL, and that over the directory. An id given by option or variable is
// checked and refused if invalid, never altered; one taken from the directory is rewritten to fit
// instead. An empty QEL_OWL counts as unset, but an empty option does not fall through to the next
// source.
std::expected<std::string, std::string> hook_owl_id(const std::optional<std::string>& option,
                                                    const HookInput& input) {
  std::string id;
  std::string source;
  if (option) {
    id = *option;
    source = "--owl";
  } else if (EnvValue env = read_env("QEL_OWL");
             env.kind != EnvValue::Kind::NotPresent && !env.raw.empty()) {
    if (env.kind == EnvValue::Kind::NotUnicode)
      return std::unexpected("QEL_OWL is not valid Unicode");
    id = env.raw;
    source = "QEL_OWL";
  } else {
    if (input.cwd.empty())
      return std::unexpected("no owl: the hook input has no cwd; give --owl ID or set QEL_OWL");
    return owl_id_for_directory(input.cwd);
  }
  if (!is_owl_id(id)) {
    // Control characters are shown as '?' so that the refused id cannot break up the error
    // message.
    std::string shown;
    for (char c : id) shown += is_control(static_cast<unsigned char>(c)) ? '?' : c;
    return std::unexpected(source + ": not a valid owl id: \"" + shown + "\"");
  }
  return id;
}

// Runs in a fixed order: quick look, reader lock, render, write, mark. The result counts the
// messages shown and those still waiting; it is zero for both when the event takes no answer or
// nothing is pending.
std::expected<HookTaken, AgentError> answer_hook(const fs::path& perch_dir, std::string_view owl_id,
                                                 const HookInput& input, const WriteAnswer& write,
                                                 std::chrono::milliseconds lock_wait,
                                                 std::size_t budget) {
  if (answer_kind(input) == Answer::None) return HookTaken{};
  if (!path_exists(perch_dir)) return HookTaken{};  // reading creates no perch
  // Most calls find nothing: a read-only look answers them without the lock
  // or a writable connection. What arrives after it is the next call's.
  if (count_pending(perch_dir).value_or(1) == 0) return HookTaken{};
  // Held until return, so that rendering, writing and marking are one step to other readers.
  // Without it two calls could both show the same rows before either marked them. show_pending and
  // follow_owl take the same lock, so while an owl is being followed this waits up to `lock_wait`
  // and then returns the error.
  auto lock = lock_perch_file(perch_dir, READER_LOCK_FILE, lock_wait);
  if (!lock) return std::unexpected(lock.error());
  // A count that failed above was taken as 1, so a failure is not mistaken for an empty spool and
  // the call gets this far.
  if (!path_exists(perch_dir / "spool.db")) return HookTaken{};
  auto spool = hold_spool(perch_dir);
  if (!spool)
    return failure("cannot open " + path_text(perch_dir / "spool.db") + ": " +
                   to_string(spool.error()));
  auto rendered = render(*spool, perch_dir, owl_id, input, budget);
  if (!rendered) return std::unexpected(rendered.error());
  const HookTaken taken{static_cast<std::int64_t>(rendered->shown.size()), rendered->waiting};
  // Nothing was shown, so there is nothing to write or mark, but the caller still learns how many
  // wait.
  if (rendered->line.empty()) return taken;
  // The write comes before the mark. If it fails, the rows stay pending for the next call; marking
  // first would lose them.
  if (!write(rendered->line))
    return std::unexpected(
        AgentError{.code = AgentErrorCode::OutputFailed, .message = "cannot write the output"});
  if (auto marked = mark_delivered(*spool, rendered->shown); !marked)
    return failure(
        "shown, but cannot mark " + std::to_string(rendered->shown.size()) +
        " messages delivered, so they will be shown again: " + to_string(marked.error()));
  return taken;
}

// Polls until a pending row from `from_id` with an id above `after_id` turns up. A failed read
// counts as "not yet", so a spool that cannot be read at first is simply tried again. Each look
// covers at most the first MAX_ROWS_READ rows after `after_id`.
bool wait_for_pending_row(const fs::path& perch_dir, std::string_view from_id,
                          std::int64_t after_id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto rows = read_spool(perch_dir, {.limit = MAX_ROWS_READ, .after_id = after_id});
    if (rows && std::any_of(rows->begin(), rows->end(),
                            [&](const SpooledMessage& m) { return m.from_id == from_id; }))
      return true;
    // Tested after the look, so a limit of 0 still looks once, and a row that arrives during the
    // last sleep is still found.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qel
