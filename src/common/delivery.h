#ifndef QEL_COMMON_DELIVERY_H_
#define QEL_COMMON_DELIVERY_H_

// The frame writer under delivery (qel/delivery.h), for the tests and
// benchmarks that drive a receiver with frames of their own.

#include <expected>
#include <string_view>
#include <system_error>

namespace qel {

struct TcpSocket;  // an open TCP stream (a platform socket)

// Writes the frame of (from_id, body) whole with gather writes (the body is
// not copied), retrying partial and interrupted sends. A peer that takes no
// byte for 2 seconds ends it.
// On failure returns the error that stopped it: std::errc::timed_out for a
// peer that stopped reading, std::errc::message_size for a payload too long
// to frame (before anything is sent).
[[nodiscard]] std::expected<void, std::error_code> write_framed_message(TcpSocket& stream,
                                                                        std::string_view from_id,
                                                                        std::string_view body);

}  // namespace qel

#endif  // QEL_COMMON_DELIVERY_H_
