#ifndef QEL_AGENT_UNVERIFIED_STORE_H_
#define QEL_AGENT_UNVERIFIED_STORE_H_

// unverified.db as a connection, for the receiver that keeps frames apart
// on a connection it holds open across bursts.

#include <expected>
#include <filesystem>
#include <span>

#include "common/db.h"
#include "qel/error.h"
#include "qel/spool.h"

namespace qel {

// Creates the perch directory when missing, opens <perch_dir>/unverified.db
// with the shared connection setup (a new file is private) and creates its
// table. On success returns the connection. On failure the error.
[[nodiscard]] std::expected<Db, DbError> open_unverified(const std::filesystem::path& perch_dir);

// Appends the frames (their from_id and body; received now), in order, in
// one write transaction, as long as the file stays within
// MAX_UNVERIFIED_FRAMES and MAX_UNVERIFIED_BYTES (of from ids and bodies).
// On success returns how many of the first frames were kept; the rest are
// not. On failure the error, and none is kept.
[[nodiscard]] std::expected<std::size_t, DbError> keep_unverified(
    sqlite3* db, std::span<const SpoolEntry> frames);

}  // namespace qel

#endif  // QEL_AGENT_UNVERIFIED_STORE_H_
