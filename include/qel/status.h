#ifndef QEL_STATUS_H_
#define QEL_STATUS_H_

// The qel home at a glance: which owls have a perch, what waits for each,
// who is listening, and where the user stands on sync. Looking writes
// nothing (docs/design.md, Status: what SQLite may still add).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/error.h"
#include "qel/settings.h"

namespace qel {

// What the registry says of an owl's receiver.
enum class ReceiverState {
  None,   // no registry row
  Live,   // its process runs and is ours, and its address accepts into a listener of ours
  Stale,  // a row whose process is gone or not ours, or whose address does not accept so
};

// The name of `state` as qel status prints it: "none", "live", "stale".
// Never fails.
std::string_view receiver_state_name(ReceiverState state);

struct OwlStatus {
  std::string id{};      // the owl id, which names its perch
  std::string parent{};  // the owl it nests under; empty for a perch in the owlery itself
  std::filesystem::path perch{};
  bool has_perch = false;  // false for an owl known only from its registry row
  std::int64_t pending = 0;
  std::optional<std::int64_t> oldest_pending_at{};  // created_at of the oldest pending row
  std::optional<DbError> spool_error{};             // the spool could not be read
  std::int64_t unverified = 0;  // frames kept apart in its unverified.db (qel/unverified_store.h)
  std::optional<DbError> unverified_error{};  // unverified.db could not be read
  ReceiverState receiver = ReceiverState::None;
  std::string address{};               // as registered, when there is a row
  std::optional<std::uint32_t> pid{};  // as registered, when there is a row and it is a pid
};

struct HomeStatus {
  std::filesystem::path home;
  std::filesystem::path owlery;
  bool home_exists = false;
  std::int64_t now = 0;  // the Unix time the status was taken at: pending and ages are judged at it
  // Every perch in the owlery and under each perch's "nested", then every
  // registered owl without one. By id, each nested owl right after its
  // parent (or on its own, with `parent` set, when the parent has no perch).
  std::vector<OwlStatus> owls;
  std::optional<DbError> registry_error;  // the registry could not be read
  std::optional<IoError> owlery_error;    // the owlery could not be listed
  SyncSettings sync;                      // as load_sync_settings reads it
};

// The status of the qel home that qel_home_path() names, each live
// receiver's address probed for up to `probe_timeout_ms`. On success the
// status. On failure of a part (the registry, the owlery, a spool) the
// status, the error kept in it; fatal only where qel_home_path is.
[[nodiscard]] HomeStatus home_status(int probe_timeout_ms = 500);

}  // namespace qel

#endif  // QEL_STATUS_H_
