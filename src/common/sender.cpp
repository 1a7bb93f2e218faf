#include "qel/sender.h"

#include <algorithm>
#include <utility>

#include "common/delivery_route.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// The held spool of `perch`, opened when there is none, and opened again
// when its file is no longer the one at the path.
std::expected<Spool*, DbError> held_spool(Sender& sender, const fs::path& perch) {
  auto& spools = sender.spools;
  auto it = std::ranges::find(spools, perch, &std::pair<fs::path, Spool>::first);
  if (it != spools.end()) {
    std::rotate(it, it + 1, spools.end());
    auto fresh = refresh_spool(spools.back().second);
    if (fresh) return &spools.back().second;
    spools.pop_back();
    return std::unexpected(std::move(fresh.error()));
  }
  std::expected<Spool, DbError> spool = hold_spool(perch, SpoolUse::Appends);
  if (!spool) return std::unexpected(std::move(spool.error()));
  if (spools.size() >= SENDER_SPOOLS) spools.erase(spools.begin());
  spools.emplace_back(perch, std::move(*spool));
  return &spools.back().second;
}

}  // namespace

std::expected<Delivered, AgentError> try_deliver_message(Sender& sender, std::string_view target_id,
                                                         std::string_view from_id,
                                                         std::string_view body,
                                                         std::int64_t ttl_seconds) {
  auto append = [&](const fs::path& perch) -> std::expected<std::int64_t, AppendError> {
    std::expected<Spool*, DbError> spool = held_spool(sender, perch);
    if (!spool) return std::unexpected(AppendError{std::move(spool.error())});
    auto appended = append_message(**spool, from_id, body, ttl_seconds);
    // After a failure the connection may be the cause: the next send opens
    // a fresh one.
    if (!appended)
      std::erase_if(sender.spools, [&](const auto& held) { return held.first == perch; });
    return appended;
  };
  return deliver_by_route(target_id, from_id, body, &sender.registry, append);
}

}  // namespace qel
