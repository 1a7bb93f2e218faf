#ifndef QEL_COMMON_HELD_DELIVERY_H_
#define QEL_COMMON_HELD_DELIVERY_H_

// Delivery for a process that sends many messages (the MCP server): the
// registry lookups and the appends run on connections it keeps open across
// sends, instead of opening, setting up and closing both databases each
// time. Only connections and statements are kept, never an answer: a row
// removed or a spool replaced by another process is seen by the next send.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db.h"
#include "qel/delivery.h"

namespace qel {

// The most target spools a HeldDelivery keeps open; the least recently
// used goes first.
inline constexpr std::size_t HELD_SPOOLS = 16;

struct HeldDelivery {
  HeldRegistry registry;
  std::vector<std::pair<std::filesystem::path, Db>> spools;  // by perch, most recent last
};

// try_deliver_message through the connections in `held`, opening what it
// lacks: the same route, checks, outcomes and errors. A spool connection
// whose file is no longer the one at its path (removed, or replaced) is
// closed and the file at the path opened instead, so that no append goes
// into a file that is gone; one whose append failed is closed too.
// On success returns where the message went; on failure why it was not
// delivered, as try_deliver_message does.
[[nodiscard]] std::expected<Delivered, DeliveryError> try_deliver_message(
    HeldDelivery& held, std::string_view target_id, std::string_view from_id,
    std::string_view body, std::int64_t ttl_seconds);

}  // namespace qel

#endif  // QEL_COMMON_HELD_DELIVERY_H_
