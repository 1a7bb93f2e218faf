#ifndef QEL_AGENT_PERCH_LOCK_H_
#define QEL_AGENT_PERCH_LOCK_H_

// The lock files that a perch's takers hold while they read, show and mark:
// one taker at a time, whichever command it is.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/file_lock.h"
#include "qel/error.h"

namespace qel {

// The owl's reader lock, held by qel recv, recv --follow, qel hook and the
// takes of qel mcp.
inline constexpr std::string_view READER_LOCK_FILE = ".reader-lock";
// The lock of the frames kept apart, held while they are taken or dropped.
inline constexpr std::string_view UNVERIFIED_LOCK_FILE = ".unverified-lock";

// Takes the lock file `name` in `perch`, holding this process's pid, waiting
// up to `wait`.
// On success returns the lock. On failure ReaderBusy with the holder's pid
// (0 when it could not be read) when another holds it, else Failed
// "cannot lock PATH: ...".
[[nodiscard]] std::expected<FileLock, AgentError> lock_perch_file(
    const std::filesystem::path& perch, std::string_view name, std::chrono::milliseconds wait);

}  // namespace qel

#endif  // QEL_AGENT_PERCH_LOCK_H_
