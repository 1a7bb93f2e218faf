#include "qel/delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "common/delivery.h"
#include "common/delivery_route.h"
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
std::optional<AgentRow> row_of(std::string_view target_id, const fs::path& owlery, Registry* held) {
  return held ? lookup_agent(*held, target_id, owlery) : lookup_agent(target_id, owlery);
}

std::optional<std::uint32_t> pid_of(std::string_view target_id, const fs::path& owlery,
                                    Registry* held) {
  return held ? lookup_agent_pid(*held, target_id, owlery) : lookup_agent_pid(target_id, owlery);
}

// After a failed connection, or one taken by a listener that is not the
// registered agent's: a row whose process has ended (or is not ours)
// belongs to an agent that will never listen again. A row whose process
// runs stays, since only an ended process makes a row stale for certain.
void forget_if_gone(std::string_view target_id, const fs::path& owlery, Registry* held) {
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
                                        Registry* held) {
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
std::optional<AgentError> refused_perch(const fs::path& perch, const fs::path& owlery) {
  for (fs::path dir = perch; dir != owlery && dir.has_relative_path(); dir = dir.parent_path()) {
    // What cannot be looked at (missing, a file above it) the spool reports.
    std::expected<std::string, std::error_code> problem = foreign_control(dir);
    if (!problem || problem->empty()) continue;
    std::string path = path_to_utf8(dir).value_or(dir.string());
    return AgentError{.code = AgentErrorCode::PerchRefused,
                      .message = "perch directory " + path +
                                 " refused, other users may change it: " + *problem,
                      .path = std::move(path)};
  }
  return std::nullopt;
}

// The spool's error as delivery's: one whose commit failed may have stored
// the message.
AgentError spool_error(AppendError&& error) {
  return {.code = error.may_be_stored ? AgentErrorCode::Uncertain : AgentErrorCode::SpoolFailed,
          .message = to_string(error.error),
          .cause = std::move(error.error)};
}

}  // namespace

std::expected<Delivered, AgentError> deliver_by_route(std::string_view target_id,
                                                      std::string_view from_id,
                                                      std::string_view body, Registry* held,
                                                      const AppendToPerch& append) {
  const fs::path owlery = owlery_dir();
  if (auto address = deliver_live(target_id, from_id, body, owlery, held))
    return Delivered{DeliveryRoute::Live, std::move(*address), 0};
  std::optional<fs::path> perch = perch_dir(target_id);
  if (!perch)
    return std::unexpected(
        AgentError{.code = AgentErrorCode::InvalidTarget, .message = "not a valid owl id"});
  if (std::optional<AgentError> refused = refused_perch(*perch, owlery))
    return std::unexpected(std::move(*refused));
  std::expected<std::int64_t, AppendError> appended = append(*perch);
  if (!appended) return std::unexpected(spool_error(std::move(appended.error())));
  return Delivered{DeliveryRoute::Spooled, {}, *appended};
}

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

std::expected<Delivered, AgentError> try_deliver_message(std::string_view target_id,
                                                         std::string_view from_id,
                                                         std::string_view body,
                                                         std::int64_t ttl_seconds) {
  return deliver_by_route(target_id, from_id, body, nullptr, [&](const fs::path& perch) {
    return enqueue_message_with_ttl(perch, from_id, body, ttl_seconds);
  });
}

void deliver_message(std::string_view target_id, std::string_view from_id, std::string_view body) {
  (void)try_deliver_message(target_id, from_id, body);
}

}  // namespace qel
