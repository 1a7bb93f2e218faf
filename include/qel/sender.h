#ifndef QEL_SENDER_H_
#define QEL_SENDER_H_

// Delivery for a process that sends many messages (the MCP server): the
// registry lookups and the appends run on connections held across sends.
// Only connections are kept, never an answer: a row removed or a spool
// replaced by another process is seen by the next send.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/delivery.h"
#include "qel/error.h"
#include "qel/registry.h"
#include "qel/spool.h"

namespace qel {

// The most target spools a Sender keeps open; the least recently used goes
// first.
inline constexpr std::size_t SENDER_SPOOLS = 16;

// The registry and the last SENDER_SPOOLS spools sent to, opened by the
// first send that needs them. Move-only, as its handles are.
struct Sender {
  Registry registry;
  std::vector<std::pair<std::filesystem::path, Spool>> spools;  // by perch, most recent last
};

// try_deliver_message through the handles of `sender`, opening what it
// lacks: the same route, checks, outcomes and errors. A spool whose file is
// no longer the one at its path, or whose append failed, is opened afresh.
// On success returns where the message went; on failure why it was not
// delivered, as try_deliver_message does.
[[nodiscard]] std::expected<Delivered, AgentError> try_deliver_message(Sender& sender,
                                                                       std::string_view target_id,
                                                                       std::string_view from_id,
                                                                       std::string_view body,
                                                                       std::int64_t ttl_seconds);

}  // namespace qel

#endif  // QEL_SENDER_H_
