#include "qel/unverified.h"

#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/perch_lock.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

fs::path file_of(const fs::path& perch_dir) { return perch_dir / UNVERIFIED_FILE; }

std::string path_text(const fs::path& path) {
  return path_to_utf8(path).value_or("(a path that is not UTF-8)");
}

std::unexpected<AgentError> failure(const fs::path& perch_dir, std::string_view what,
                                    const DbError& error) {
  return std::unexpected(AgentError{
      .code = AgentErrorCode::Failed,
      .message = std::string(what) + " " + path_text(file_of(perch_dir)) + ": " + to_string(error),
      .cause = error});
}

}  // namespace

std::expected<std::int64_t, AgentError> take_unverified(
    const fs::path& perch_dir, std::int64_t limit,
    const std::function<bool(const UnverifiedFrame& frame)>& show,
    std::chrono::milliseconds lock_wait) {
  if (!path_exists(file_of(perch_dir))) return 0;
  auto lock = lock_perch_file(perch_dir, UNVERIFIED_LOCK_FILE, lock_wait);
  if (!lock) return std::unexpected(lock.error());
  auto store = hold_unverified(perch_dir);
  if (!store) return failure(perch_dir, "cannot open", store.error());
  // Read in one statement and shown without a transaction open, so that a
  // slow output never holds up a receiver keeping frames meanwhile.
  auto frames = read_unverified(*store, limit);
  if (!frames) return failure(perch_dir, "cannot read", frames.error());
  std::vector<SpoolEntry> moved;
  bool output_failed = false;
  for (const UnverifiedFrame& frame : *frames) {
    if (!show(frame)) {
      output_failed = true;
      break;
    }
    moved.push_back({frame.from_id, frame.body, 0, true});
  }
  if (!moved.empty()) {
    // Into the spool first: a crash before the delete shows a frame again,
    // where the other order would lose it.
    if (auto appended = enqueue_messages(perch_dir, moved); !appended)
      return std::unexpected(AgentError{
          .code = AgentErrorCode::Failed,
          .message = "cannot move " + std::to_string(moved.size()) + " frames into " +
                     path_text(perch_dir / "spool.db") + ": " + to_string(appended.error())});
    if (auto deleted = delete_unverified_through(*store, (*frames)[moved.size() - 1].id); !deleted)
      return failure(perch_dir, "moved into the spool, but cannot delete them from",
                     deleted.error());
  }
  if (output_failed)
    return std::unexpected(
        AgentError{.code = AgentErrorCode::OutputFailed, .message = "cannot write the output"});
  return static_cast<std::int64_t>(moved.size());
}

std::expected<std::int64_t, AgentError> drop_unverified(const fs::path& perch_dir,
                                                        std::chrono::milliseconds lock_wait) {
  if (!path_exists(file_of(perch_dir))) return 0;
  auto lock = lock_perch_file(perch_dir, UNVERIFIED_LOCK_FILE, lock_wait);
  if (!lock) return std::unexpected(lock.error());
  auto store = hold_unverified(perch_dir);
  if (!store) return failure(perch_dir, "cannot open", store.error());
  auto deleted = delete_unverified_through(*store, std::numeric_limits<std::int64_t>::max());
  if (!deleted) return failure(perch_dir, "cannot delete the frames of", deleted.error());
  return *deleted;
}

}  // namespace qel
