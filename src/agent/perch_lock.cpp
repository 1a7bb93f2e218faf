#include "agent/perch_lock.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace qel {

std::expected<FileLock, ReadError> lock_perch_file(const std::filesystem::path& perch,
                                                   std::string_view name,
                                                   std::chrono::milliseconds wait) {
  const std::filesystem::path file = perch / name;
  std::string holder;
  auto lock = lock_file(file, std::to_string(current_pid()), wait, &holder);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::resource_unavailable_try_again) {
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(holder.data(), holder.data() + holder.size(), pid);
    if (ec != std::errc() || end != holder.data() + holder.size()) pid = 0;
    return std::unexpected(ReaderBusy{pid});
  }
  return std::unexpected(ReadFailure{"cannot lock " +
                                     path_to_utf8(file).value_or("(a path that is not UTF-8)") +
                                     ": " + describe_error(lock.error())});
}

}  // namespace qel
