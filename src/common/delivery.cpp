#include "qel/delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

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
// A peer that takes nothing for this long has stopped reading.
constexpr std::chrono::milliseconds SEND_IDLE_TIMEOUT{2000};
constexpr std::uint64_t MAX_PAYLOAD = 0xFFFFFFFF;

// The length field and the reply-to line: everything of the frame before
// the body. nullopt when the payload is too long for the length field.
std::optional<std::string> frame_head(std::string_view from_id, std::string_view body) {
  const std::string_view prefix = REPLY_TO_PREFIX;
  std::uint64_t header = from_id.empty() ? 0 : prefix.size() + from_id.size() + 1;
  std::uint64_t length = header + body.size() + 1;
  if (length > MAX_PAYLOAD) return std::nullopt;

  std::string head;
  head.reserve(4 + header);
  for (int shift = 24; shift >= 0; shift -= 8)
    head += static_cast<char>((length >> shift) & 0xFF);
  if (!from_id.empty()) {
    head += prefix;
    head += from_id;
    head += '\n';
  }
  return head;
}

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
  std::optional<std::string> frame = frame_head(from_id, body);
  if (!frame) return std::nullopt;
  frame->reserve(frame->size() + body.size() + 1);
  *frame += body;
  *frame += '\n';
  return frame;
}

// One gather write for the head, the body and the final line feed: the body
// is not copied, the length still goes out first, and a short frame leaves
// in a single segment.
std::expected<void, std::error_code> write_framed_message(TcpSocket& stream,
                                                          std::string_view from_id,
                                                          std::string_view body) {
  std::optional<std::string> head = frame_head(from_id, body);
  if (!head) return std::unexpected(std::make_error_code(std::errc::message_size));
  SendBuffer buffers[] = {{head->data(), head->size()}, {body.data(), body.size()}, {"\n", 1}};
  return send_all(stream, buffers);
}

std::string to_string(const DeliveryError& e) {
  return e.invalid_target ? "not a valid owl id" : to_string(e.spool);
}

std::expected<DeliveryRoute, DeliveryError> try_deliver_message(std::string_view target_id,
                                                                std::string_view from_id,
                                                                std::string_view body) {
  const fs::path owlery = owlery_dir();
  if (deliver_live(target_id, from_id, body, owlery)) return DeliveryRoute::Live;
  std::optional<fs::path> perch = perch_dir(target_id);
  if (!perch) return std::unexpected(DeliveryError{.invalid_target = true, .spool = {}});
  if (auto appended = enqueue_message(*perch, from_id, body); !appended)
    return std::unexpected(DeliveryError{.invalid_target = false, .spool = appended.error()});
  return DeliveryRoute::Spooled;
}

void deliver_message(std::string_view target_id, std::string_view from_id, std::string_view body) {
  (void)try_deliver_message(target_id, from_id, body);
}

}  // namespace qel
