#ifndef QEL_UNVERIFIED_H_
#define QEL_UNVERIFIED_H_

// Frames kept apart: a receiver in durable mode that takes a connection
// whose sender had already closed cannot tell whose it was (the kernel then
// holds only an ownerless TIME_WAIT entry for it), so it neither drops the
// frame nor makes it a message. It keeps it in the perch's own SQLite file
// unverified.db (private, made as spool.db is), outside the spool, whose
// rows only the user's own accounts put there. The user reads each one and
// takes it in, or drops them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "qel/error.h"
#include "qel/receiver.h"

namespace qel {

// The file in the perch that holds them.
inline constexpr const char* UNVERIFIED_FILE = "unverified.db";

// What a perch keeps apart at most, so that another account that writes
// and closes over and over cannot fill the user's disk: a frame that would
// take it past either bound is not kept, and the receiver says so.
inline constexpr std::int64_t MAX_UNVERIFIED_FRAMES = 10000;
inline constexpr std::int64_t MAX_UNVERIFIED_BYTES = std::int64_t{256} << 20;

// One frame kept apart.
struct UnverifiedFrame {
  std::int64_t id = 0;
  std::string from_id;  // as the frame's header names it: unverified too
  std::string body;
  std::int64_t received_at = 0;  // Unix seconds
  bool operator==(const UnverifiedFrame&) const = default;
};

// How many frames the perch keeps apart. Opens read-only and creates
// nothing; a perch without the file or its table keeps none.
// On success returns the count. On failure the error.
[[nodiscard]] std::expected<std::int64_t, DbError> count_unverified(
    const std::filesystem::path& perch_dir);

// Shows the frames kept apart, oldest first, at most `limit` (negative for
// all), and moves those that `show` returned true for into the spool as
// delivered rows (their time the time of the move), removing them from
// unverified.db afterwards: a crash in between shows them once more.
// Holds the lock file .unverified-lock in the perch meanwhile, waiting up
// to `lock_wait` for it, so that two takers never show one frame; the
// owl's reader lock is not taken, so this runs beside recv --follow.
// Creates nothing when the perch keeps none.
// On success returns how many were shown. On failure the error (ReaderBusy
// names the holder of .unverified-lock); those shown before it are moved
// (unless the move is what failed).
[[nodiscard]] std::expected<std::int64_t, ReadError> take_unverified(
    const std::filesystem::path& perch_dir, std::int64_t limit,
    const std::function<bool(const UnverifiedFrame& frame)>& show,
    std::chrono::milliseconds lock_wait = READER_LOCK_WAIT);

// Deletes every frame kept apart, under the lock take_unverified takes.
// On success returns how many were deleted (0, creating nothing, when
// there are none). On failure the error, and none is deleted.
[[nodiscard]] std::expected<std::int64_t, ReadError> drop_unverified(
    const std::filesystem::path& perch_dir,
    std::chrono::milliseconds lock_wait = READER_LOCK_WAIT);

}  // namespace qel

#endif  // QEL_UNVERIFIED_H_
