#ifndef QEL_DELIVERY_H_
#define QEL_DELIVERY_H_

// Hands one message to an owl: as a frame over TCP to the address the
// registry holds for it, else into its perch's spool.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/error.h"
#include "qel/frame.h"

namespace qel {

// Where a delivered message went.
enum class DeliveryRoute {
  Live,     // the registered agent took the whole frame
  Spooled,  // appended to the target's spool
};

// Where a delivered message went, and what it became there.
struct Delivered {
  DeliveryRoute route = DeliveryRoute::Spooled;
  std::string address;        // Live: the registered address that took the frame
  std::int64_t spool_id = 0;  // Spooled: the message's row in the spool
  friend bool operator==(const Delivered& d, DeliveryRoute route) { return d.route == route; }
};

// Delivers to `target_id`: a registered numeric address that accepts the
// connection within 2 seconds and takes the whole frame, no 2-second stall
// between bytes, gets the message; otherwise it is appended to the target's
// spool, unless another user may change the perch. Only a
// listener of our own user gets a frame (tcp_peer_owner; where the system
// cannot tell, as under Wine, any listener does); another user's counts as
// no listener. On a failed connection a registry row whose process is gone
// or not ours is removed; another user's listener leaves the row as it is. A message
// whose frame would read back as from another sender (an empty from id with
// a body that begins with "__REPLY_TO__:", or a from id holding a line
// feed) is never sent live: it is spooled, with its from id apart. Never throws but for the fatal
// errors of owlery_dir() and of the clock (see qel/error.h). On success returns where the message
// went (with the address or the row). On failure the message is lost, and the error says why:
// InvalidTarget
// ("not a valid owl id"), PerchRefused ("perch directory <path> refused,
// other users may change it: <problem>"), SpoolFailed or Uncertain (the
// spool's error), Uncertain alone leaving it unknown whether it is.
// A spooled message gets `ttl_seconds` (0 for never), after which an agent
// host no longer counts it as pending; the live path does not carry it.
[[nodiscard]] std::expected<Delivered, AgentError> try_deliver_message(
    std::string_view target_id, std::string_view from_id, std::string_view body,
    std::int64_t ttl_seconds = 0);

// try_deliver_message with its result discarded: reports nothing.
void deliver_message(std::string_view target_id, std::string_view from_id, std::string_view body);

}  // namespace qel

#endif  // QEL_DELIVERY_H_
