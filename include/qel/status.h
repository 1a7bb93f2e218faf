#ifndef QEL_STATUS_H_
#define QEL_STATUS_H_

// The qel home at a glance: which owls have a perch, what waits for each,
// who is listening, and where the user stands on sync. Looking writes
// nothing: no home, owlery, registry, perch or spool is created, and every
// database is opened read-only. A spool's -shm is opened read-only too, so
// that reading it changes no byte of its files; only beside a spool that
// lacks its -wal or -shm does SQLite add them and write the -shm, as it
// does for any reader, and so it may for the registry.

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

// "none", "live", "stale".
std::string_view receiver_state_name(ReceiverState state);

struct OwlStatus {
  std::string id{};      // the owl id, which names its perch
  std::string parent{};  // the owl it nests under; empty for a perch in the owlery itself
  std::filesystem::path perch{};
  bool has_perch = false;  // false for an owl known only from its registry row
  std::int64_t pending = 0;
  std::optional<std::int64_t> oldest_pending_at{};  // created_at of the oldest pending row
  std::optional<DbError> spool_error{};           // the spool could not be read
  std::int64_t unverified = 0;  // frames kept apart in its unverified.db (qel/unverified.h)
  std::optional<DbError> unverified_error{};  // unverified.db could not be read
  ReceiverState receiver = ReceiverState::None;
  std::string address{};             // as registered, when there is a row
  std::optional<std::uint32_t> pid{};// as registered, when there is a row and it is a pid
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

// Takes the status of the qel home that qel_home_path() names. A receiver
// counts as live when its pid names a running process of our user and its
// address accepts a TCP connection within `probe_timeout_ms` into a
// listener of our user (where the system cannot tell the listener's owner,
// as under Wine, any listener); the address is probed only when the
// process runs. Many spools are read on up to four threads of its own,
// each spool on one, all ended before it returns. Never throws but for the
// fatal errors of resolving the home (see qel_home_path); every other
// failure is kept in the result.
[[nodiscard]] HomeStatus home_status(int probe_timeout_ms = 500);

}  // namespace qel

#endif  // QEL_STATUS_H_
