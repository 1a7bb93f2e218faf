/*
 * Takes a perch's named lock file through lock_file and turns a failure into an AgentError that
 * tells a lock held elsewhere from any other I/O error.
 */
#include "agent/perch_lock.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace qel {
namespace {

std::string path_text(const std::filesystem::path& path) {
  return path_to_utf8(path).value_or("(a path that is not UTF-8)");
}

}  // namespace

std::expected<FileLock, AgentError> lock_perch_file(const std::filesystem::path& perch,
                                                    std::string_view name,
                                                    std::chrono::milliseconds wait) {
  const std::filesystem::path file = perch / name;
  std::string holder;
  // The pid goes in as plain decimal, the same form that is parsed below from `holder` when
  // another process has the lock.
  auto lock = lock_file(file, std::to_string(current_pid()), wait, &holder);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::resource_unavailable_try_again) {
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(holder.data(), holder.data() + holder.size(), pid);
    // A pid counts only if its digits fill the whole text: "4312" gives 4312, while an empty text,
    // "4312x" or a number past 32 bits gives 0, worded as "another process".
    if (ec != std::errc() || end != holder.data() + holder.size()) pid = 0;
    const std::string holder_text =
        pid != 0 ? "process " + std::to_string(pid) : std::string("another process");
    return std::unexpected(AgentError{.code = AgentErrorCode::ReaderBusy,
                                      .message = path_text(file) + " is held by " + holder_text,
                                      .holder_pid = pid});
  }
  return std::unexpected(
      AgentError{.code = AgentErrorCode::Failed,
                 .message = "cannot lock " + path_text(file) + ": " + describe_error(lock.error()),
                 .io = lock.error()});
}

}  // namespace qel
