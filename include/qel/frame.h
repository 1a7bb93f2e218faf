#ifndef QEL_FRAME_H_
#define QEL_FRAME_H_

// The message frame of the live path: the payload length as 4 bytes
// big-endian, then the payload. The payload is "__REPLY_TO__:<from_id>\n"
// (left out when from_id is empty), the body and one line feed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// "__REPLY_TO__:", written before the sender id on the first payload line.
extern const char* const REPLY_TO_PREFIX;

// The largest payload a receiver takes: every frame is held whole in memory
// before it is shown, and peers are unchecked.
inline constexpr std::uint32_t MAX_RECEIVED_PAYLOAD = 64u << 20;

// The frame for one message. nullopt when the payload exceeds 4294967295
// bytes, the most the length field holds.
[[nodiscard]] std::optional<std::string> build_frame(std::string_view from_id,
                                                     std::string_view body);

// What build_frame puts before the body: the length field and the reply-to
// line, for a writer that sends the body from where it lies. nullopt as
// for build_frame.
[[nodiscard]] std::optional<std::string> build_frame_head(std::string_view from_id,
                                                          std::string_view body);

// A message as a payload carries it. `from_id` is empty when the payload has
// no reply-to line (or an empty one).
struct FramedMessage {
  std::string_view from_id;
  std::string_view body;
  bool operator==(const FramedMessage&) const = default;
};

// Splits a payload: a first line starting with "__REPLY_TO__:" names the
// sender (a payload without a line feed is then all header), and one final
// line feed is not part of the body. The views point into `payload`.
// Undoes build_frame for every from_id without a line feed, except that an
// empty from_id with a body starting "__REPLY_TO__:" reads as a header.
[[nodiscard]] FramedMessage parse_payload(std::string_view payload);

// A frame whose length field exceeds the decoder's maximum.
struct FrameError {
  std::uint64_t length = 0;
  std::uint32_t max_payload = 0;
};

std::string to_string(const FrameError& e);

// Cuts a byte stream into payloads, whatever pieces the bytes arrive in. It
// holds at most one unfinished frame, never more than 4 + max_payload bytes.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint32_t max_payload) : max_payload_(max_payload) {}

  // Takes the next bytes of the stream and calls `on_payload` with every
  // payload they complete, in order; the view lives until the call returns.
  // On success returns nothing. When a length field exceeds the maximum,
  // returns the error before any byte of that payload is held; the stream
  // cannot be resynchronised, so every later feed returns the same error.
  [[nodiscard]] std::expected<void, FrameError> feed(
      std::string_view bytes, const std::function<void(std::string_view payload)>& on_payload);

  // Bytes of an unfinished frame held now (length field included): what a
  // closing connection drops.
  std::size_t pending_bytes() const { return header_size_ + payload_.size(); }

 private:
  std::uint32_t max_payload_;
  std::optional<FrameError> failed_;
  unsigned char header_[4] = {};
  std::size_t header_size_ = 0;
  std::uint32_t length_ = 0;  // of the payload being collected, once the header is whole
  std::string payload_;
};

}  // namespace qel

#endif  // QEL_FRAME_H_
