#ifndef QEL_PLATFORM_FILE_LOCK_H_
#define QEL_PLATFORM_FILE_LOCK_H_

// Locks that processes hold on a file (flock on POSIX, LockFileEx on
// Windows), and what tells one file from another that took its name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

struct LockedFile;
struct LockedFileCloser {
  void operator()(LockedFile* file) const;
};
// An exclusive lock on a file, held until released. The system lets go of
// it when its process ends, however it ends. Two locks on one file conflict
// also within one process.
using FileLock = std::unique_ptr<LockedFile, LockedFileCloser>;

// Opens `path`, creating it (mode 0600; a symbolic link is not followed on
// POSIX), and locks it, trying for up to `wait`. Once locked, the file's
// content is replaced by `content` (a failure to write it is ignored: the
// lock holds without it).
// On success returns the lock. On failure the error:
// std::errc::resource_unavailable_try_again when another holder kept it for
// all of `wait`, and then `holder_content`, when given, receives what the
// holder wrote into the file.
[[nodiscard]] std::expected<FileLock, std::error_code> lock_file(
    const std::filesystem::path& path, std::string_view content, std::chrono::milliseconds wait,
    std::string* holder_content = nullptr);

// The device and file number of `path` (the volume serial number and file
// index on Windows): a file put in the place of another has other ones,
// unless the system reuses the number of a file removed before.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// nullopt when `path` cannot be looked at (no such file, among others).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace qel

#endif  // QEL_PLATFORM_FILE_LOCK_H_
