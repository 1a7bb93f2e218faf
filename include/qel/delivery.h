#ifndef QEL_DELIVERY_H_
#define QEL_DELIVERY_H_

// Hands one message to an owl: as a frame over TCP to the address the
// registry holds for it, else into its perch's spool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>


namespace qel {

struct TcpSocket;  // an open TCP stream (a platform socket)

// "__REPLY_TO__:", written before the sender id on the first payload line.
extern const char* const REPLY_TO_PREFIX;

// The frame for one message: the payload length as 4 bytes big-endian, then
// the payload ("__REPLY_TO__:<from_id>\n<body>\n", or "<body>\n" when
// from_id is empty). nullopt when the payload exceeds 4294967295 bytes.
std::optional<std::string> build_frame(std::string_view from_id, std::string_view body);

// Writes the frame of (from_id, body) whole, retrying partial and
// interrupted sends. On failure returns the error that stopped it
// (std::errc::message_size for a payload too long to frame, before anything
// is sent).
[[nodiscard]] std::expected<void, std::error_code> write_framed_message(TcpSocket& stream,
                                                                        std::string_view from_id,
                                                                        std::string_view body);

// Delivers to `target_id`: a registered numeric address that accepts the
// connection within 2 seconds and takes the whole frame gets the message;
// otherwise it is appended to the target's spool. On a failed connection a
// registry row whose process is gone is removed. Reports nothing: every
// failure is absorbed (an invalid target id drops the message), except the
// fatal errors of owlery_dir() and of the clock (see qel/error.h).
void deliver_message(std::string_view target_id, std::string_view from_id, std::string_view body);

}  // namespace qel

#endif  // QEL_DELIVERY_H_
