#ifndef QEL_UNVERIFIED_STORE_H_
#define QEL_UNVERIFIED_STORE_H_

// unverified.db, the perch's file of frames kept apart (qel/unverified.h
// reads and takes them): private, made as spool.db is, outside the spool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qel/error.h"
#include "qel/spool.h"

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

// <perch_dir>/unverified.db held open between calls. Its first call (and
// the first after a failed one) creates the perch directory when missing,
// opens the file with the shared connection setup and creates its table.
// Move-only; the connection closes with the handle.
class UnverifiedStore {
 public:
  struct Impl;
  explicit UnverifiedStore(const std::filesystem::path& perch_dir);
  UnverifiedStore(UnverifiedStore&&) noexcept;
  UnverifiedStore& operator=(UnverifiedStore&&) noexcept;
  ~UnverifiedStore();
  Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// An UnverifiedStore whose connection is open now. On success returns it.
// On failure the error.
[[nodiscard]] std::expected<UnverifiedStore, DbError> hold_unverified(
    const std::filesystem::path& perch_dir);

// Appends the frames (their from_id and body; received now), in order, in
// one write transaction, as long as the file stays within
// MAX_UNVERIFIED_FRAMES and MAX_UNVERIFIED_BYTES (of from ids and bodies);
// a file that moved is let go first and the path opened.
// On success returns how many of the first frames were kept; the rest are
// not. On failure the error, none is kept, and the connection is closed.
[[nodiscard]] std::expected<std::size_t, DbError> keep_unverified(
    UnverifiedStore& store, std::span<const SpoolEntry> frames);

// The first `limit` frames (all when negative), oldest first. On success
// returns them. On failure the error.
[[nodiscard]] std::expected<std::vector<UnverifiedFrame>, DbError> read_unverified(
    UnverifiedStore& store, std::int64_t limit);

// Deletes the frames up to id `last_id`: exactly those read before, since
// later frames get greater ids. On success returns how many. On failure
// the error, and none is deleted.
[[nodiscard]] std::expected<std::int64_t, DbError> delete_unverified_through(UnverifiedStore& store,
                                                                             std::int64_t last_id);

}  // namespace qel

#endif  // QEL_UNVERIFIED_STORE_H_
