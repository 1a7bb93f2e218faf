#ifndef QEL_UNVERIFIED_H_
#define QEL_UNVERIFIED_H_

// Frames kept apart: a receiver in durable mode cannot tell whose a frame
// was when its sender closed before it was asked, so it keeps the frame in
// the perch's unverified.db, outside the spool, for the user to read and
// take in, or drop (docs/design.md, frames kept apart).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "qel/error.h"
#include "qel/receiver.h"
#include "qel/unverified_store.h"

namespace qel {

// Shows the frames kept apart, oldest first, at most `limit` (negative for
// all), under .unverified-lock (up to `lock_wait`), and moves each that
// `show` returned true for into the spool as a delivered row; a crash in
// between shows it once more. Creates nothing when the perch keeps none.
// On success returns how many were shown. On failure the error (ReaderBusy
// names the holder of .unverified-lock); those shown before it are moved
// (unless the move is what failed).
[[nodiscard]] std::expected<std::int64_t, AgentError> take_unverified(
    const std::filesystem::path& perch_dir, std::int64_t limit,
    const std::function<bool(const UnverifiedFrame& frame)>& show,
    std::chrono::milliseconds lock_wait = READER_LOCK_WAIT);

// Deletes every frame kept apart, under the lock take_unverified takes.
// On success returns how many were deleted (0, creating nothing, when
// there are none). On failure the error, and none is deleted.
[[nodiscard]] std::expected<std::int64_t, AgentError> drop_unverified(
    const std::filesystem::path& perch_dir, std::chrono::milliseconds lock_wait = READER_LOCK_WAIT);

}  // namespace qel

#endif  // QEL_UNVERIFIED_H_
