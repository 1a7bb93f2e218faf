#ifndef QEL_DELIVERY_H_
#define QEL_DELIVERY_H_

// Hands one message to an owl: as a frame over TCP to the address the
// registry holds for it, else into its perch's spool.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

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

// Why a message was dropped, one of:
// The target id names no perch (an invalid perch name).
struct InvalidTarget {};
// The target's spool could not take the message.
struct SpoolFailed {
  DbError error;
};
// The perch, or a directory of it below the owlery, is one that another
// user may change: nothing is written there.
struct PerchRefused {
  std::string path;     // the directory, as UTF-8 where it has that form
  std::string problem;  // "owner uid 65534, group 65534, mode 0755: owned by another user"
};
// The commit of the append to the spool failed with an I/O error or a full
// disk: the message may be stored or not, and a retry may store it twice.
struct SpoolUncertain {
  DbError error;
};
using DeliveryError = std::variant<InvalidTarget, SpoolFailed, PerchRefused, SpoolUncertain>;

// "not a valid owl id"; the spool's error; "perch directory <path> refused,
// other users may change it: <problem>"; for SpoolUncertain the spool's
// error.
std::string to_string(const DeliveryError& e);

// Delivers to `target_id`: a registered numeric address that accepts the
// connection within 2 seconds and takes the whole frame, no 2-second stall
// between bytes, gets the message; otherwise it is appended to the target's
// spool, unless another user may change the perch (PerchRefused). Only a
// listener of our own user gets a frame (tcp_peer_owner; where the system
// cannot tell, as under Wine, any listener does); another user's counts as
// no listener. On a failed connection a registry row whose process is gone
// or not ours is removed; another user's listener leaves the row as it is. A message
// whose frame would read back as from another sender (an empty from id with
// a body that begins with "__REPLY_TO__:", or a from id holding a line
// feed) is never sent live: it is spooled, with its from id apart. Never throws but for the fatal errors of owlery_dir() and of the
// clock (see qel/error.h).
// On success returns where the message went (with the address or the row).
// On failure the message is lost, and the error says why; SpoolUncertain
// alone leaves it unknown whether it is.
// A spooled message gets `ttl_seconds` (0 for never), after which an agent
// host no longer counts it as pending; the live path does not carry it.
[[nodiscard]] std::expected<Delivered, DeliveryError> try_deliver_message(
    std::string_view target_id, std::string_view from_id, std::string_view body,
    std::int64_t ttl_seconds = 0);

// try_deliver_message with its result discarded: reports nothing.
void deliver_message(std::string_view target_id, std::string_view from_id, std::string_view body);

}  // namespace qel

#endif  // QEL_DELIVERY_H_
