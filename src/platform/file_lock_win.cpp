#include <windows.h>

#include <thread>

#include "platform/file_lock.h"

namespace qel {
namespace fs = std::filesystem;

struct LockedFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

void LockedFileCloser::operator()(LockedFile* file) const {
  ::CloseHandle(file->handle);  // lets go of the lock
  delete file;
}

namespace {

constexpr std::chrono::milliseconds RETRY{20};
// The lock covers one byte far past the content, since a locked range
// cannot be read by others and the content is for them to read.
constexpr DWORD LOCKED_OFFSET_HIGH = 0x40000000;

// Call straight after the failing function, before another API call replaces the error.
std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// One non-blocking try. The single byte locked lies beyond the end of the file, which Windows
// permits, and every process must use the same offset for the locks to conflict.
bool lock_once(HANDLE handle) {
  OVERLAPPED at{};
  at.OffsetHigh = LOCKED_OFFSET_HIGH;
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

// Returns what was read up to the first failure; reaching the end of the file also ends the loop
// this way.
std::string read_all(HANDLE handle) {
  std::string bytes;
  char chunk[256];
  OVERLAPPED at{};
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle, chunk, sizeof chunk, &n, &at) || n == 0) return bytes;
    bytes.append(chunk, n);
    at.Offset += n;
  }
}

void replace_content(HANDLE handle, std::string_view content) {
  LARGE_INTEGER start{};
  // SetEndOfFile cuts at the current file position, so the pointer has to be moved to the start
  // first. The write then begins there too.
  if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) return;
  DWORD n = 0;
  (void)::WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
}

}  // namespace

std::expected<FileLock, std::error_code> lock_file(const fs::path& path, std::string_view content,
                                                   std::chrono::milliseconds wait,
                                                   std::string* holder_content) {
  // No security attributes: the handle is not inherited.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  FileLock lock(new LockedFile{handle});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock_once(handle)) {
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return std::unexpected(last_error());
    if (std::chrono::steady_clock::now() >= deadline) {
      if (holder_content) *holder_content = read_all(handle);
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::this_thread::sleep_for(RETRY);
  }
  replace_content(handle, content);
  return lock;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  // Asking for attributes alone needs no read access to the content, and
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened as well.
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  if (!read) return std::nullopt;
  // The two 32-bit halves form one number: high 1 and low 2 give 0x100000002.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace qel
