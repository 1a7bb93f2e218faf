#ifndef QEL_RECEIVER_H_
#define QEL_RECEIVER_H_

// Receiving the frames sent to a running agent: a listening TCP socket and
// the loop that serves its connections, storing each frame in the owl's
// spool first in durable mode.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/frame.h"
#include "qel/socket_address.h"

namespace qel {

struct ReceiverSocket;  // the listening socket of a receiver
struct ReceiverCloser {
  void operator()(ReceiverSocket* receiver) const;
};
using Receiver = std::unique_ptr<ReceiverSocket, ReceiverCloser>;

// Binds a listening TCP socket to `address` (port 0 picks a free one).
// On success returns it. On failure the error.
[[nodiscard]] std::expected<Receiver, std::error_code> open_receiver(const SocketAddress& address);

// The bound address as parse_socket_address reads it, for the registry:
// "127.0.0.1:41234" or "[::1]:41234". On failure the error.
[[nodiscard]] std::expected<std::string, std::error_code> receiver_address(
    const ReceiverSocket& receiver);

struct ReceiveOptions {
  // Durable mode: each frame is appended to this perch's spool before the
  // host sees it, so that a crash loses only what was not yet stored: the
  // accept queue and at most 64 frames read. The frames that came in while
  // the last commit ran share one transaction.
  std::optional<std::filesystem::path> durable_perch{};
  std::chrono::milliseconds idle_timeout{10000};  // a connection silent this long is closed
  std::size_t max_connections = 256;               // beyond it the longest-idle one is closed
  std::uint32_t max_payload = MAX_RECEIVED_PAYLOAD;
};

struct ReceiveHandlers {
  // A whole frame, parsed; `spool_id` is its row in durable mode (absent
  // when the append failed, which on_notice has been told). The views live
  // until the call returns. Returns false to stop serving.
  std::function<bool(const FramedMessage& message, std::optional<std::int64_t> spool_id)> on_message;
  // What a host may want to report: a refused frame, a partial frame
  // dropped with its connection, a failed append. Optional.
  std::function<void(std::string_view notice)> on_notice{};
  // Asked at least every 250 ms; true stops serving. Optional.
  std::function<bool()> should_stop{};
};

// Serves every connection to the receiver from this thread, frames in the
// order their last byte arrives, until a handler stops it. A connection may
// carry any number of frames; a frame longer than max_payload closes it, as
// do 10 s (idle_timeout) without a byte; a partial frame is dropped with
// its connection. Nothing is sent back. In durable mode a second thread
// commits while this one goes on reading, and calls on_message and
// on_notice too: the handlers are called one at a time, but not always
// from this thread. Frames read are stored and handed over before it returns.
// On success (stopped) returns nothing. On failure the error of the
// listening socket.
[[nodiscard]] std::expected<void, std::error_code> serve_frames(ReceiverSocket& receiver,
                                                                const ReceiveOptions& options,
                                                                const ReceiveHandlers& handlers);

}  // namespace qel

#endif  // QEL_RECEIVER_H_
