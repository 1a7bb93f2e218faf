// Taking is showing: the rows of an answer are read under the perch's
// reader lock and marked only once the server loop says the answer is
// written; the waits, the frames held unstored, and cancellations.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "agent/perch_lock.h"
#include "mcp/internal.h"
#include "mcp/mcp.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "qel/spool.h"

namespace qel {

constexpr std::size_t ANSWERS_KEPT = 16;

struct McpTakes {
  // What tells a row taken from another that took its id later (a spool
  // removed and made anew), when it is put back.
  using Row = MarkedRow;
  struct Answer {
    std::string request_id;             // as JSON text
    std::optional<FileIdentity> spool;  // the file the rows were read from
    std::vector<Row> rows;
    McpClock::time_point written_at{};
    std::int64_t settles = 0;     // what `settled` becomes once its rows are marked
    bool left_pending = false;    // the take saw pending rows after its last one
    std::size_t unstored = 0;     // the first of `unstored` it carries instead of rows
    std::size_t unstored_to = 0;  // or how far a part of the first of them reaches
  };
  // The answer in flight: read under `lock` through `spool`, which marks
  // its rows once it is written. The connection stays open from one take to
  // the next (its marks commit without waiting for the disk, as the
  // follower's do: a mark lost with the machine shows its message again),
  // so that a take neither opens the spool nor folds its WAL on the way.
  FileLock lock;
  Spool spool;
  std::optional<Answer> in_flight;
  // No row of the file `spool` has open with an id up to this one was
  // pending when last marked: takes read after it, not past every row the
  // spool ever delivered. Rows put back below it (a cancellation in another
  // server) are found once nothing is pending above it.
  std::int64_t settled = 0;
  std::deque<Answer> written;  // the last ones, oldest first
  // When a wait that found the reader lock held tries again.
  std::optional<McpClock::time_point> retry;
  // The messages named to this client as too large for an answer.
  std::vector<std::int64_t> told;
  // Frames the receiver took and could not store, oldest first: this
  // server holds the only copy, until an answer carrying them is written.
  std::deque<SpooledMessage> unstored;
  std::size_t unstored_offset = 0;  // of the first of them, the bytes written in parts
};

namespace {

McpTakes& takes(McpSession& session) {
  if (!session.takes) session.takes = std::make_shared<McpTakes>();
  return *session.takes;
}

// Lets go of the answer in flight without marking its rows.
void release(McpTakes& takes) {
  takes.in_flight.reset();
  takes.lock.reset();
}

// Makes takes.spool a connection to the spool now at the perch's path, kept
// from the last take unless its file has moved.
// It takes turns at the write lock with the receiver's connection, which
// folds the WAL once a burst is over. A file that moved keeps the marks
// made on it.
std::expected<void, DbError> hold_takes_spool(const McpSession& session, McpTakes& takes) {
  if (!takes.spool) takes.spool = spool_handle(session.perch, SpoolUse::Marks);
  auto fresh = refresh_spool(takes.spool);
  if (!fresh || *fresh) takes.settled = 0;
  if (!fresh) return std::unexpected(fresh.error());
  return {};
}

// One part of a pending message's body, with what the row says of it.
struct MessagePart {
  SpooledMessage row;       // its body only the part
  std::int64_t offset = 0;  // where the part begins in the body, in bytes
  std::int64_t size = 0;    // the whole body's bytes
};

Json part_json(const MessagePart& part) {
  Json out = mcp_message_json(part.row);
  const std::int64_t end = part.offset + static_cast<std::int64_t>(part.row.body.size());
  out["offset"] = part.offset;
  out["size"] = part.size;
  out["truncated"] = end < part.size;
  if (end < part.size) out["next_offset"] = end;
  return out;
}

// Sets row.body to the longest start of `bytes` with which the row fits one
// tool result, cut before a UTF-8 sequence rather than within it. `bytes`
// may hold a byte more than fits, which tells whether the cut falls in a
// sequence.
void fit_part(SpooledMessage& row, std::string_view bytes) {
  constexpr std::size_t most = MCP_ANSWER_BUDGET - ANSWER_ROOM;
  auto cut_at = [&](std::size_t length) {
    for (int back = 0; back < 3 && length > 0 && length < bytes.size() &&
                       (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80;
         ++back)
      --length;
    row.body.assign(bytes.substr(0, length));
  };
  // Every byte takes at least one in each copy of a tool result.
  cut_at(std::min(bytes.size(), most / 2));
  // Escapes make a part cost more than its bytes: shrunk until it fits.
  for (std::size_t cost;
       (cost = mcp_line_cost(McpCarrier::Tool, mcp_item(mcp_message_text(row)))) > most;)
    cut_at(row.body.size() * most / cost * 9 / 10);
}

// What an answer carrying the frames held unstored says of the pending
// messages beside them: the rest of those frames and the spool's pending,
// counted up to MCP_MORE_COUNTED.
std::int64_t more_beside_unstored(const McpSession& session, std::size_t unstored_left) {
  const std::int64_t left = static_cast<std::int64_t>(unstored_left);
  if (left >= MCP_MORE_COUNTED) return MCP_MORE_COUNTED;
  const std::int64_t pending =
      count_pending(session.perch, std::nullopt, MCP_MORE_COUNTED - left).value_or(0);
  return left + pending;
}

// The answer to request `id` that carries the frames held unstored, oldest
// first, up to `limit` and as many as fit the budget (but at least one,
// which the receiver took at most MAX_RECEIVED_PAYLOAD long): they are the
// oldest messages this owl has, and need no lock, since no other reader
// can see them. `more` counts the rest of them and the spool's pending.
McpTaken take_unstored(McpSession& session, const Json& id, std::int64_t limit) {
  McpTakes& t = takes(session);
  const SpooledMessage& first = t.unstored.front();
  constexpr std::size_t most = MCP_ANSWER_BUDGET - ANSWER_ROOM;
  if (t.unstored_offset > 0 || first.body.size() * 2 > most ||
      mcp_line_cost(McpCarrier::Tool, mcp_item(mcp_message_text(first))) > most) {
    // Too large for an answer: carried in parts, one an answer, from where
    // the last answer written left it.
    MessagePart part{.row = first,
                     .offset = static_cast<std::int64_t>(t.unstored_offset),
                     .size = static_cast<std::int64_t>(first.body.size())};
    fit_part(part.row, std::string_view(first.body).substr(t.unstored_offset, most / 2 + 1));
    const std::size_t end = t.unstored_offset + part.row.body.size();
    McpTakes::Answer answer;
    answer.request_id = id.dump();
    answer.unstored = end == first.body.size() ? 1 : 0;
    answer.unstored_to = end;
    t.in_flight = std::move(answer);
    Json out = {{"messages", Json::array({part_json(part)})}};
    if (const std::int64_t more = more_beside_unstored(session, t.unstored.size() - 1); more > 0)
      out["more"] = more;
    std::string note =
        "The message with id 0 came to this server while its spool could not store "
        "it, and is too large for one answer: each fetch_messages or "
        "wait_for_messages carries its next part, until truncated is false.";
    if (out.value("more", 0) >= MCP_MORE_COUNTED)
      note += " At least " + std::to_string(MCP_MORE_COUNTED) + " more are pending.";
    out["note"] = std::move(note);
    return McpTaken{mcp_tool_result(std::move(out))};
  }
  McpFitted fitted;
  std::size_t used = mcp_fitted_line(session, McpCarrier::Tool, id, fitted, true).size() + 64;
  for (const SpooledMessage& frame : t.unstored) {
    if (static_cast<std::int64_t>(fitted.messages.size()) == limit) break;
    // One too large goes in parts, in answers of its own.
    McpItem item;
    if (frame.body.size() * 2 <= most) item = mcp_item(mcp_message_text(frame));
    const std::size_t cost = item.text.empty() ? most + 1 : mcp_line_cost(McpCarrier::Tool, item);
    if (used + cost > MCP_ANSWER_BUDGET) break;
    used += cost;
    fitted.messages.push_back(std::move(item));
  }
  fitted.more = more_beside_unstored(session, t.unstored.size() - fitted.messages.size());
  McpTakes::Answer answer;
  answer.request_id = id.dump();
  answer.unstored = fitted.messages.size();
  t.in_flight = std::move(answer);
  return McpTaken{McpLine{mcp_fitted_line(session, McpCarrier::Tool, id, fitted, true)}};
}

// Puts the rows of `answer` back to pending where they are still as it
// took them: delivered, in the same file, with the same sender, time and
// length. On success returns how many; on failure the error.
std::expected<std::int64_t, DbError> return_to_pending(const std::filesystem::path& perch,
                                                       const McpTakes::Answer& answer) {
  if (!answer.spool || file_identity(perch / "spool.db") != answer.spool) return 0;
  Spool spool = spool_handle(perch);
  return unmark_delivered(spool, answer.rows);
}

// The part of pending row `id`'s body from `offset` on that fits one
// answer, cut before a UTF-8 sequence rather than within it; nullopt when
// the row is not pending (taken, deferred, expired, or never stored).
std::expected<std::optional<MessagePart>, DbError> read_part(Spool& spool, std::int64_t id,
                                                             std::int64_t offset) {
  // Every byte takes at least one in each copy of a tool result; one byte
  // more than a part holds tells where a sequence begins.
  constexpr std::size_t most = MCP_ANSWER_BUDGET - ANSWER_ROOM;
  auto read = read_body_part(spool, id, offset, static_cast<std::int64_t>(most / 2 + 1));
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  const std::string bytes = std::move((*read)->row.body);
  MessagePart part{.row = std::move((*read)->row), .offset = offset, .size = (*read)->size};
  fit_part(part.row, bytes);
  return part;
}

// The progressToken of a request, as JSON text; empty when it has none.
std::string progress_token(const Json& params) {
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return {};
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return {};
  return token->dump();
}

}  // namespace

// Reads up to `limit` pending messages that fit one answer under the reader
// lock, waiting up to `lock_wait` for it, as the answer to request `id`: the
// rows stay in flight, the lock held, until mcp_answer_written.
std::variant<McpTaken, McpBusy> mcp_take(McpSession& session, const Json& id, std::int64_t limit,
                                         std::chrono::milliseconds lock_wait) {
  McpTakes& t = takes(session);
  release(t);  // an answer never said to be written: its rows stay pending
  if (!t.unstored.empty()) return take_unstored(session, id, limit);
  const McpTaken none{.result = mcp_tool_result({{"messages", Json::array()}}), .news = false};
  if (!path_exists(session.perch)) return none;  // reading creates no perch
  auto lock = lock_perch_file(session.perch, READER_LOCK_FILE, lock_wait);
  if (!lock) {
    if (lock.error().code == AgentErrorCode::ReaderBusy) return McpBusy{lock.error().holder_pid};
    return McpTaken{mcp_tool_error(lock.error().message)};
  }
  const std::filesystem::path file = session.perch / "spool.db";
  if (!path_exists(file)) return none;
  if (auto held = hold_takes_spool(session, t); !held)
    return McpTaken{
        mcp_tool_error("cannot open the spool of " + session.owl + ": " + to_string(held.error()))};
  Spool& spool = t.spool;
  // From the settled rows on; from the start when nothing is pending after
  // them. One read transaction: the rows and the count are of one moment.
  std::int64_t from = t.settled;
  std::expected<McpFitted, DbError> fitted;
  read_at_once(spool, [&] {
    fitted = mcp_fit(
        session, McpCarrier::Tool, id, limit, true,
        [&](std::int64_t most, const McpRowVisitor& visit) {
          bool any = false;
          auto counted = [&](SpooledMessage& row) {
            any = true;
            return visit(row);
          };
          auto read = read_spool_each(spool, {.limit = most, .after_id = from}, counted);
          if (read && !any && from > 0) {
            from = 0;
            read = read_spool_each(spool, {.limit = most}, visit);
          }
          return read;
        },
        [&](std::int64_t after) {
          return count_pending_after(spool, std::max(after, from), MCP_MORE_COUNTED);
        });
  });
  if (!fitted)
    return McpTaken{mcp_tool_error("cannot read the spool of " + session.owl + ": " +
                                   to_string(fitted.error()))};
  McpTaken taken{.result = McpLine{mcp_fitted_line(session, McpCarrier::Tool, id, *fitted, true)},
                 .news = !fitted->rows.empty()};
  for (const Json& name : fitted->too_large) {
    const std::int64_t named = name["id"].get<std::int64_t>();
    if (std::ranges::find(t.told, named) != t.told.end()) continue;
    t.told.push_back(named);
    taken.news = true;
  }
  if (fitted->rows.empty()) return taken;
  McpTakes::Answer answer{
      .request_id = id.dump(), .spool = file_identity(file), .rows = std::move(fitted->rows)};
  // Every pending row after `from` up to the last one carried was looked
  // at: carried, or named as too large and left pending.
  answer.settles = answer.rows.back().id;
  answer.left_pending = fitted->more > 0;
  for (const Json& name : fitted->too_large) {
    const std::int64_t named = name["id"].get<std::int64_t>();
    answer.settles = std::min(answer.settles, named - 1);
    answer.left_pending = answer.left_pending || named > answer.rows.back().id;
  }
  t.lock = std::move(*lock);
  t.in_flight = std::move(answer);
  return taken;
}

std::string mcp_busy_text(const McpSession& session, const McpBusy& busy) {
  return "the messages of " + session.owl + " are being read by " +
         (busy.holder_pid ? "process " + std::to_string(busy.holder_pid)
                          : std::string("another process")) +
         " (qel recv, qel hook or another qel mcp): nothing was taken; try again, or use "
         "wait_for_messages, which waits for it";
}

// read_message: the part of pending message `id` from `offset` on. Its last
// part, unless `peek`, takes it, read under the reader lock: in flight, as
// an answer's rows are, until mcp_answer_written marks it.
Json mcp_read_message_part(McpSession& session, const Json& request_id, std::int64_t id,
                           std::int64_t offset, bool peek) {
  McpTakes& t = takes(session);
  release(t);  // an answer never said to be written: its rows stay pending
  const std::string not_pending = "message " + std::to_string(id) + " of " + session.owl +
                                  " is not pending: taken, expired, deferred or never stored";
  const std::filesystem::path file = session.perch / "spool.db";
  if (!path_exists(file)) return mcp_tool_error(not_pending);  // reading creates no perch
  std::optional<FileLock> lock;
  if (!peek) {
    auto locked = lock_perch_file(session.perch, READER_LOCK_FILE, MCP_READER_LOCK_WAIT);
    if (!locked) {
      if (locked.error().code == AgentErrorCode::ReaderBusy)
        return mcp_tool_error(mcp_busy_text(session, McpBusy{locked.error().holder_pid}));
      return mcp_tool_error(locked.error().message);
    }
    lock = std::move(*locked);
  }
  auto spool = hold_spool(session.perch);
  if (!spool)
    return mcp_tool_error("cannot open the spool of " + session.owl + ": " +
                          to_string(spool.error()));
  auto part = read_part(*spool, id, offset);
  if (!part)
    return mcp_tool_error("cannot read the spool of " + session.owl + ": " +
                          to_string(part.error()));
  if (!*part) return mcp_tool_error(not_pending);
  if (offset > (*part)->size)
    return mcp_tool_error("offset " + std::to_string(offset) + " lies past the end of message " +
                          std::to_string(id) + ", of " + std::to_string((*part)->size) + " bytes");
  Json out = part_json(**part);
  if (!peek && !out["truncated"].get<bool>()) {
    const SpooledMessage& row = (*part)->row;
    McpTakes::Answer answer{
        .request_id = request_id.dump(), .spool = file_identity(file), .rows = {}};
    answer.rows.push_back({row.id, row.from_id, row.created_at, (*part)->size});
    t.lock = std::move(*lock);
    t.spool = std::move(*spool);  // which marks it
    t.in_flight = std::move(answer);
  }
  return mcp_tool_result(std::move(out));
}

// A wait_for_messages past its checks: the answer, or nothing when it waits.
std::optional<McpResult> mcp_start_wait(McpSession& session, const Json& id, const Json& params,
                                        std::int64_t timeout, std::int64_t limit,
                                        McpClock::time_point now) {
  auto taken = mcp_take(session, id, limit, std::chrono::milliseconds(0));
  if (McpTaken* answer = std::get_if<McpTaken>(&taken)) {
    if (answer->news) return std::move(answer->result);
  } else {
    takes(session).retry = now + MCP_READER_LOCK_WAIT;
  }
  if (timeout == 0) return mcp_tool_result({{"messages", Json::array()}});
  session.waits.push_back({.request_id = id.dump(),
                           .limit = limit,
                           .deadline = now + std::chrono::seconds(timeout),
                           .progress_token = progress_token(params),
                           .next_progress = now + MCP_PROGRESS_INTERVAL});
  return std::nullopt;
}

void mcp_cancel_answered(McpSession& session, const std::string& id, McpClock::time_point now) {
  if (!session.takes) return;
  auto& written = session.takes->written;
  const auto answered = std::find_if(written.rbegin(), written.rend(),
                                     [&](const McpTakes::Answer& a) { return a.request_id == id; });
  if (answered == written.rend()) return;
  const McpTakes::Answer answer = std::move(*answered);
  written.erase(std::next(answered).base());
  // A client that gave up on the request cancels as it gives up; one this
  // late more likely follows an answer it did read (a client may abort a
  // request after its end, and still send the cancellation), and putting
  // the rows back would show them twice.
  if (now - answer.written_at > MCP_CANCEL_WINDOW) return;
  // A notification has no answer to carry a failure: the rows stay taken.
  auto undone = return_to_pending(session.perch, answer);
  if (undone && *undone > 0) session.takes->settled = 0;
}

McpOutput mcp_serve_waits(McpSession& session, McpClock::time_point now, bool arrived) {
  McpOutput out;
  if (session.waits.empty()) return out;
  McpTakes& t = takes(session);
  t.retry.reset();
  bool pending = arrived || !t.unstored.empty();
  if (!pending) {
    auto peeked = read_spool(session.perch, {.limit = 1});
    pending = !peeked || !peeked->empty();  // a failed read is said by the take
  }
  if (pending) {
    const McpWait& oldest = session.waits.front();
    std::optional<McpResult> answer;
    try {
      auto taken = mcp_take(session, Json::parse(oldest.request_id), oldest.limit,
                            std::chrono::milliseconds(0));
      if (McpTaken* result = std::get_if<McpTaken>(&taken)) {
        if (result->news) answer = std::move(result->result);
      } else {
        t.retry = now + MCP_READER_LOCK_WAIT;
      }
    } catch (const std::exception& e) {
      answer = mcp_tool_error(e.what());
    }
    if (answer) {
      out.push_back(mcp_reply(Json::parse(oldest.request_id), std::move(*answer)));
      session.waits.erase(session.waits.begin());
      if (mcp_answer_in_flight(session)) return out;  // the others once it is written
    }
  }
  for (auto it = session.waits.begin(); it != session.waits.end();) {
    if (now >= it->deadline) {
      out.push_back(mcp_response(Json::parse(it->request_id),
                                 mcp_tool_result({{"messages", Json::array()}})));
      it = session.waits.erase(it);
      continue;
    }
    if (!it->progress_token.empty() && now >= it->next_progress) {
      ++it->progress;
      out.push_back(mcp_notification("notifications/progress",
                                     {{"progressToken", Json::parse(it->progress_token)},
                                      {"progress", it->progress},
                                      {"message", "waiting for messages"}}));
      it->next_progress += MCP_PROGRESS_INTERVAL;
    }
    ++it;
  }
  return out;
}

bool mcp_answer_in_flight(const McpSession& session) {
  return session.takes && session.takes->in_flight;
}

std::expected<void, std::string> mcp_answer_written(McpSession& session, bool written,
                                                    McpClock::time_point now) {
  if (!mcp_answer_in_flight(session)) return {};
  McpTakes& t = *session.takes;
  McpTakes::Answer answer = std::move(*t.in_flight);
  std::expected<void, std::string> result;
  if (written && (answer.unstored > 0 || answer.unstored_to > 0)) {
    // Handed over: what the receiver stores of them is stored as delivered.
    t.unstored.erase(t.unstored.begin(),
                     t.unstored.begin() + static_cast<std::ptrdiff_t>(answer.unstored));
    t.unstored_offset = answer.unstored > 0 ? 0 : answer.unstored_to;
  } else if (written) {
    std::vector<std::int64_t> ids;
    for (const McpTakes::Row& row : answer.rows) ids.push_back(row.id);
    Spool& spool = t.spool;
    // A row pending after the answer's keeps the marker as it is (one the
    // take saw still is, but for one expired since, which a marker left
    // standing only makes a reader look for). Else, as take_pending keeps
    // it: an append after the removal writes it again, and what stays
    // pending is looked for after the mark.
    bool more = answer.left_pending;
    if (!more) {
      auto beyond = read_spool(spool, {.limit = 1, .after_id = ids.back()});
      more = beyond && !beyond->empty();
    }
    std::error_code ignored;
    if (!more) std::filesystem::remove(session.perch / ".has-messages", ignored);
    auto marked = mark_delivered(spool, ids);
    if (marked) t.settled = answer.settles;
    if (!more) {
      auto left = read_spool(spool, {.limit = 1, .after_id = t.settled});
      if (left && left->empty() && t.settled > 0) left = read_spool(spool, {.limit = 1});
      if (!marked || !left || !left->empty()) mark_has_messages(session.perch);
    }
    if (!marked) {
      result = std::unexpected("cannot mark " + std::to_string(ids.size()) + " messages of " +
                               session.owl +
                               " delivered, which stay pending: " + to_string(marked.error()));
    } else {
      answer.written_at = now;
      t.written.push_back(std::move(answer));
      if (t.written.size() > ANSWERS_KEPT) t.written.pop_front();
    }
  }
  release(t);
  return result;
}

void mcp_hold_unstored(McpSession& session, std::string from, std::string body,
                       std::int64_t received_at) {
  takes(session).unstored.push_back(
      {.id = 0, .from_id = std::move(from), .body = std::move(body), .created_at = received_at});
}

std::optional<McpClock::time_point> mcp_next_deadline(const McpSession& session) {
  std::optional<McpClock::time_point> next;
  for (const McpWait& w : session.waits) {
    McpClock::time_point t = w.deadline;
    if (!w.progress_token.empty()) t = std::min(t, w.next_progress);
    if (!next || t < *next) next = t;
  }
  if (next && session.takes && session.takes->retry) next = std::min(*next, *session.takes->retry);
  return next;
}

}  // namespace qel
