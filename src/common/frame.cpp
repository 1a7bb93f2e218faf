#include "qel/frame.h"

#include <algorithm>

namespace qel {

const char* const REPLY_TO_PREFIX = "__REPLY_TO__:";

namespace {

constexpr std::uint64_t MAX_PAYLOAD = 0xFFFFFFFF;
// A buffer that once held a large payload is given back rather than kept
// for the life of the connection.
constexpr std::size_t KEPT_CAPACITY = 64 * 1024;

}  // namespace

std::optional<std::string> build_frame_head(std::string_view from_id, std::string_view body) {
  const std::string_view prefix = REPLY_TO_PREFIX;
  std::uint64_t header = from_id.empty() ? 0 : prefix.size() + from_id.size() + 1;
  std::uint64_t length = header + body.size() + 1;
  if (length > MAX_PAYLOAD) return std::nullopt;

  std::string head;
  head.reserve(4 + header);
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xFF);
  if (!from_id.empty()) {
    head += prefix;
    head += from_id;
    head += '\n';
  }
  return head;
}

std::optional<std::string> build_frame(std::string_view from_id, std::string_view body) {
  std::optional<std::string> frame = build_frame_head(from_id, body);
  if (!frame) return std::nullopt;
  frame->reserve(frame->size() + body.size() + 1);
  *frame += body;
  *frame += '\n';
  return frame;
}

FramedMessage parse_payload(std::string_view payload) {
  FramedMessage message;
  const std::string_view prefix = REPLY_TO_PREFIX;
  if (payload.starts_with(prefix)) {
    const std::size_t eol = payload.find('\n');
    // Without a newline, eol is npos and the count stays huge, so substr takes all that is left as
    // the sender.
    message.from_id = payload.substr(prefix.size(), eol - prefix.size());
    payload = eol == std::string_view::npos ? std::string_view() : payload.substr(eol + 1);
  }
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  message.body = payload;
  return message;
}

std::string to_string(const FrameError& e) {
  return "refused a frame of " + std::to_string(e.length) + " bytes (the limit is " +
         std::to_string(e.max_payload) + ")";
}

std::expected<void, FrameError> FrameDecoder::feed(
    std::string_view bytes, const std::function<void(std::string_view)>& on_payload) {
  // Past a refused length the start of the next frame is unknown, so the first error is repeated
  // for good.
  if (failed_) return std::unexpected(*failed_);
  while (!bytes.empty()) {
    if (header_size_ < 4) {
      while (header_size_ < 4 && !bytes.empty()) {
        header_[header_size_++] = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
      }
      if (header_size_ < 4) break;
      length_ = std::uint32_t{header_[0]} << 24 | std::uint32_t{header_[1]} << 16 |
                std::uint32_t{header_[2]} << 8 | header_[3];
      if (length_ > max_payload_) {
        failed_ = FrameError{length_, max_payload_};
        header_size_ = 0;
        return std::unexpected(*failed_);
      }
    }
    // A zero length makes this 0 and delivers an empty payload at once, even when the feed ended
    // with the header.
    const std::size_t missing = length_ - payload_.size();
    if (payload_.empty() && bytes.size() >= missing) {
      // The whole payload is in this feed: hand it over without a copy.
      on_payload(bytes.substr(0, missing));
      bytes.remove_prefix(missing);
    } else {
      const std::size_t take = std::min(missing, bytes.size());
      payload_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (payload_.size() < length_) break;
      on_payload(payload_);
      if (payload_.capacity() > KEPT_CAPACITY) std::string().swap(payload_);
      payload_.clear();
    }
    header_size_ = 0;
  }
  return {};
}

}  // namespace qel
