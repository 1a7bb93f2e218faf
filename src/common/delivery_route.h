#ifndef QEL_COMMON_DELIVERY_ROUTE_H_
#define QEL_COMMON_DELIVERY_ROUTE_H_

// The one route of every delivery (delivery.cpp), shared by the by-path form
// and the Sender (sender.cpp), which differ only in the handles they use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "qel/delivery.h"
#include "qel/error.h"
#include "qel/registry.h"
#include "qel/spool.h"

namespace qel {

// Appends the message to the spool of the perch given.
using AppendToPerch =
    std::function<std::expected<std::int64_t, AppendError>(const std::filesystem::path& perch)>;

// try_deliver_message's route, its lookups on `registry` (nullptr: a
// connection of their own each time) and its append through `append`.
// On success where the message went; on failure why it was not delivered.
[[nodiscard]] std::expected<Delivered, AgentError> deliver_by_route(std::string_view target_id,
                                                                    std::string_view from_id,
                                                                    std::string_view body,
                                                                    Registry* registry,
                                                                    const AppendToPerch& append);

}  // namespace qel

#endif  // QEL_COMMON_DELIVERY_ROUTE_H_
