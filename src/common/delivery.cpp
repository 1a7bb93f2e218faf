#include "qel/delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "common/db.h"
#include "common/held_delivery.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/spool.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// A peer that takes nothing for this long has stopped reading.
constexpr std::chrono::milliseconds SEND_IDLE_TIMEOUT{2000};

std::expected<void, std::error_code> send_all(TcpSocket& stream, std::span<SendBuffer> buffers) {
  while (!buffers.empty()) {
    auto sent = tcp_send(stream, buffers, SEND_IDLE_TIMEOUT);
    if (!sent) {
      if (sent.error() == std::errc::interrupted) continue;
      return std::unexpected(sent.error());
    }
    for (std::size_t left = *sent; left > 0;) {
      std::size_t used = std::min(left, buffers.front().size);
      buffers.front().data += used;
      buffers.front().size -= used;
      left -= used;
      if (buffers.front().size == 0) buffers = buffers.subspan(1);
    }
    while (!buffers.empty() && buffers.front().size == 0) buffers = buffers.subspan(1);
  }
  return {};
}

// The registry's lookups: on a connection of their own each time, or,
// given a held registry, on that.
std::optional<AgentRow> row_of(std::string_view target_id, const fs::path& owlery,
                               HeldRegistry* held) {
  return held ? lookup_agent(*held, target_id, owlery) : lookup_agent(target_id, owlery);
}

std::optional<std::uint32_t> pid_of(std::string_view target_id, const fs::path& owlery,
                                    HeldRegistry* held) {
  return held ? lookup_agent_pid(*held, target_id, owlery) : lookup_agent_pid(target_id, owlery);
}

// After a failed connection, or one taken by a listener that is not the
// registered agent's: a row whose process has ended (or is not ours)
// belongs to an agent that will never listen again. A row whose process
// runs stays, since only an ended process makes a row stale for certain.
void forget_if_gone(std::string_view target_id, const fs::path& owlery, HeldRegistry* held) {
  std::optional<std::uint32_t> pid = pid_of(target_id, owlery, held);
  if (pid && !process_alive(*pid)) (void)delete_agent(target_id, owlery);
}

// A frame has no field for the sender: an empty from id and a body that
// begins with the reply-to prefix, or a from id with a line feed in it,
// would read back as from someone else. The spool keeps the two apart.
bool misreadable_as_frame(std::string_view from_id, std::string_view body) {
  return (from_id.empty() && body.starts_with(REPLY_TO_PREFIX)) ||
         from_id.find('\n') != std::string_view::npos;
}

// The time a registering agent writes in its row's `started`, in the form
// YYYY-MM-DDTHH:MM:SSZ; nullopt for any other text.
std::optional<std::chrono::sys_seconds> registered_time(std::string_view text) {
  constexpr std::string_view FORM = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != FORM.size()) return std::nullopt;
  for (std::size_t i = 0; i < FORM.size(); ++i)
    if (FORM[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != FORM[i]) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  if (!date.ok() || number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 60)
    return std::nullopt;
  return sys_days{date} + hours{number(11, 2)} + minutes{number(14, 2)} + seconds{number(17, 2)};
}

// Whether the listener that took `stream` is the registered agent itself:
// a socket of our user's that the row's process holds, that process no
// younger than its row (a pid given to another process since then does not
// pass). Another user's listener on the port of a dead agent must get
// nothing, and a stale row whose port another agent of ours has taken
// since would hand that agent a message that is not its own. Where the
// system keeps no owners of sockets (Wine) neither can be told, and any
// local listener is taken for the agent.
bool reached_registered_agent(const TcpSocket& stream, const AgentRow& row) {
  if (!row.pid) return false;
  std::expected<bool, std::error_code> held = tcp_listener_held_by(stream, *row.pid);
  if (!held) return held.error() == std::errc::function_not_supported;
  if (!*held) return false;
  // A row of another form, not written by a registering qel, tells no time.
  std::optional<std::chrono::sys_seconds> registered = registered_time(row.started);
  if (!registered) return true;
  std::optional<std::chrono::system_clock::time_point> started = process_start_time(*row.pid);
  return started && std::chrono::floor<std::chrono::seconds>(*started) <= *registered;
}

// The registered address, when the agent there took the whole frame.
std::optional<std::string> deliver_live(std::string_view target_id, std::string_view from_id,
                                        std::string_view body, const fs::path& owlery,
                                        HeldRegistry* held) {
  if (misreadable_as_frame(from_id, body)) return std::nullopt;
  std::optional<AgentRow> row = row_of(target_id, owlery, held);
  if (!row) return std::nullopt;
  std::optional<SocketAddress> address = parse_socket_address(row->address);
  if (!address) return std::nullopt;
  std::expected<TcpStream, std::error_code> stream = tcp_connect(*address, CONNECT_TIMEOUT);
  if (!stream || !reached_registered_agent(**stream, *row)) {
    forget_if_gone(target_id, owlery, held);
    return std::nullopt;
  }
  if (!write_framed_message(**stream, from_id, body)) return std::nullopt;
  return std::move(row->address);
}

// Each directory of the perch below the owlery that exists (the owl's own,
// and for a nested perch its parent's and "nested") must be one that only
// we may change: one that another user may change could be a link to
// anywhere, or hold a planted spool or marker.
std::optional<PerchRefused> refused_perch(const fs::path& perch, const fs::path& owlery) {
  for (fs::path dir = perch; dir != owlery && dir.has_relative_path(); dir = dir.parent_path()) {
    // What cannot be looked at (missing, a file above it) the spool reports.
    std::expected<std::string, std::error_code> problem = foreign_control(dir);
    if (!problem || problem->empty()) continue;
    return PerchRefused{path_to_utf8(dir).value_or(dir.string()), *problem};
  }
  return std::nullopt;
}

// Both ways of delivering: `held` is the registry to look up on (nullptr
// for a connection of its own), `append` appends to the spool of a perch.
template <typename Append>
std::expected<Delivered, DeliveryError> deliver(std::string_view target_id,
                                                std::string_view from_id, std::string_view body,
                                                HeldRegistry* held, Append append) {
  const fs::path owlery = owlery_dir();
  if (auto address = deliver_live(target_id, from_id, body, owlery, held))
    return Delivered{DeliveryRoute::Live, std::move(*address), 0};
  std::optional<fs::path> perch = perch_dir(target_id);
  if (!perch) return std::unexpected(InvalidTarget{});
  if (std::optional<PerchRefused> refused = refused_perch(*perch, owlery))
    return std::unexpected(std::move(*refused));
  std::expected<std::int64_t, AppendError> appended = append(*perch);
  if (!appended) {
    if (auto* uncertain = std::get_if<AppendUncertain>(&appended.error()))
      return std::unexpected(SpoolUncertain{std::move(uncertain->error)});
    return std::unexpected(SpoolFailed{std::move(std::get<DbError>(appended.error()))});
  }
  return Delivered{DeliveryRoute::Spooled, {}, *appended};
}

// The held connection to the spool of `perch`, opened when there is none
// or when its file is no longer the one at the path.
std::expected<sqlite3*, DbError> held_spool(HeldDelivery& held, const fs::path& perch) {
  auto& spools = held.spools;
  auto it = std::ranges::find(spools, perch, &std::pair<fs::path, Db>::first);
  if (it != spools.end()) {
    if (!database_file_moved(it->second.get())) {
      std::rotate(it, it + 1, spools.end());
      return spools.back().second.get();
    }
    // Closed before the file at the path is opened.
    close_database(it->second);
    spools.erase(it);
  }
  std::expected<Db, DbError> db = open_spool(perch);
  if (!db) return std::unexpected(std::move(db.error()));
  // The measure behind it: 1,000 piped sends took 0.46 to 0.59 ms each,
  // against 0.59 to 0.71 with the WAL cut at each fold.
  if (auto set_up = set_up_for_appends(db->get()); !set_up)
    return std::unexpected(std::move(set_up.error()));
  if (spools.size() >= HELD_SPOOLS) spools.erase(spools.begin());
  spools.emplace_back(perch, std::move(*db));
  return spools.back().second.get();
}

}  // namespace

// One gather write for the head, the body and the final line feed: the body
// is not copied, the length still goes out first, and a short frame leaves
// in a single segment.
std::expected<void, std::error_code> write_framed_message(TcpSocket& stream,
                                                          std::string_view from_id,
                                                          std::string_view body) {
  std::optional<std::string> head = build_frame_head(from_id, body);
  if (!head) return std::unexpected(std::make_error_code(std::errc::message_size));
  SendBuffer buffers[] = {{head->data(), head->size()}, {body.data(), body.size()}, {"\n", 1}};
  return send_all(stream, buffers);
}

std::string to_string(const DeliveryError& e) {
  struct Text {
    std::string operator()(const InvalidTarget&) const { return "not a valid owl id"; }
    std::string operator()(const SpoolFailed& f) const { return to_string(f.error); }
    std::string operator()(const SpoolUncertain& u) const { return to_string(u.error); }
    std::string operator()(const PerchRefused& r) const {
      return "perch directory " + r.path + " refused, other users may change it: " + r.problem;
    }
  };
  return std::visit(Text{}, e);
}

std::expected<Delivered, DeliveryError> try_deliver_message(std::string_view target_id,
                                                           std::string_view from_id,
                                                           std::string_view body,
                                                           std::int64_t ttl_seconds) {
  return deliver(target_id, from_id, body, nullptr, [&](const fs::path& perch) {
    return enqueue_message_with_ttl(perch, from_id, body, ttl_seconds);
  });
}

std::expected<Delivered, DeliveryError> try_deliver_message(HeldDelivery& held,
                                                           std::string_view target_id,
                                                           std::string_view from_id,
                                                           std::string_view body,
                                                           std::int64_t ttl_seconds) {
  auto append = [&](const fs::path& perch) -> std::expected<std::int64_t, AppendError> {
    std::expected<sqlite3*, DbError> db = held_spool(held, perch);
    if (!db) return std::unexpected(std::move(db.error()));
    auto appended = append_message(*db, perch, from_id, body, ttl_seconds);
    // After a failure the connection may be the cause: the next send opens
    // a fresh one.
    if (!appended)
      std::erase_if(held.spools, [&](const auto& spool) { return spool.first == perch; });
    return appended;
  };
  return deliver(target_id, from_id, body, &held.registry, append);
}

void deliver_message(std::string_view target_id, std::string_view from_id, std::string_view body) {
  (void)try_deliver_message(target_id, from_id, body);
}

}  // namespace qel
