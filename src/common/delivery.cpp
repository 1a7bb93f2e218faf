#include "qel/delivery.h"

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/net.h"
#include "platform/process.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/spool.h"

namespace qel {
namespace fs = std::filesystem;

const char* const REPLY_TO_PREFIX = "__REPLY_TO__:";

namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
constexpr std::uint64_t MAX_PAYLOAD = 0xFFFFFFFF;

std::expected<void, std::error_code> send_all(TcpSocket& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    std::expected<std::size_t, std::error_code> sent =
        tcp_send(stream, bytes.data(), bytes.size());
    if (!sent) {
      if (sent.error() == std::errc::interrupted) continue;
      return std::unexpected(sent.error());
    }
    if (*sent == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(*sent);
  }
  return {};
}

// After a failed connection: a row whose process has ended belongs to an
// agent that will never listen again.
void forget_if_gone(std::string_view target_id, const fs::path& owlery) {
  std::optional<std::uint32_t> pid = lookup_agent_pid(target_id, owlery);
  if (pid && !process_alive(*pid)) (void)delete_agent(target_id, owlery);
}

// True when the registered agent took the whole frame.
bool deliver_live(std::string_view target_id, std::string_view from_id, std::string_view body,
                  const fs::path& owlery) {
  std::optional<std::string> text = lookup_agent_address(target_id, owlery);
  if (!text) return false;
  std::optional<SocketAddress> address = parse_socket_address(*text);
  if (!address) return false;
  std::expected<TcpStream, std::error_code> stream = tcp_connect(*address, CONNECT_TIMEOUT);
  if (!stream) {
    forget_if_gone(target_id, owlery);
    return false;
  }
  return write_framed_message(**stream, from_id, body).has_value();
}

}  // namespace

std::optional<std::string> build_frame(std::string_view from_id, std::string_view body) {
  const std::string_view prefix = REPLY_TO_PREFIX;
  std::uint64_t header = from_id.empty() ? 0 : prefix.size() + from_id.size() + 1;
  std::uint64_t length = header + body.size() + 1;
  if (length > MAX_PAYLOAD) return std::nullopt;

  std::string frame;
  frame.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8)
    frame += static_cast<char>((length >> shift) & 0xFF);
  if (!from_id.empty()) {
    frame += prefix;
    frame += from_id;
    frame += '\n';
  }
  frame += body;
  frame += '\n';
  return frame;
}

// The length and the payload go out as one buffer: the length is still
// written first and the payload only after it, and a short frame then
// leaves in a single segment.
std::expected<void, std::error_code> write_framed_message(TcpSocket& stream,
                                                         std::string_view from_id,
                                                         std::string_view body) {
  std::optional<std::string> frame = build_frame(from_id, body);
  if (!frame) return std::unexpected(std::make_error_code(std::errc::message_size));
  return send_all(stream, *frame);
}

void deliver_message(std::string_view target_id, std::string_view from_id, std::string_view body) {
  const fs::path owlery = owlery_dir();
  if (deliver_live(target_id, from_id, body, owlery)) return;
  std::optional<fs::path> perch = perch_dir(target_id);
  if (!perch) return;
  (void)enqueue_message(*perch, from_id, body);
}

}  // namespace qel
