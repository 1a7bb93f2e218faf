#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::unexpected<std::error_code> failure() { return std::unexpected(last_error()); }

// Handles are opened without inheritance (no security attributes), the
// Windows counterpart of close-on-exec.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  std::expected<void, std::error_code> close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return failure();
    return {};
  }

 private:
  HANDLE h_;
};

// Others may read, write, rename or delete the file meanwhile, as on POSIX.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::expected<void, std::error_code> write_all_to(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return failure();
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return failure();
  // A pipe or a device could stall the read.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return failure();
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes) {
  // OPEN_ALWAYS and an explicit truncation rather than CREATE_ALWAYS, which
  // refuses to overwrite a hidden or system file.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return failure();
  if (!::SetEndOfFile(h.get())) return failure();
  if (auto written = write_all_to(h.get(), bytes); !written) return written;
  return h.close();
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
  std::expected<fs::path, std::error_code> resolved = replacement_target(path);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
  // A new file takes the directory's inherited access rights; Windows has
  // no permission bits to carry over, and a read-only file is refused.
  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(current_pid()) + "-" + std::to_string(counter++);
  Handle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return failure();
  auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    ::DeleteFileW(temp.c_str());
    return std::unexpected(e);
  };
  if (auto written = write_all_to(h.get(), bytes); !written) return fail(written.error());
  if (auto closed = h.close(); !closed) return fail(closed.error());
  // Windows refuses to rename over a file that another process has open,
  // even one only reading it (a reader of ours, or another writer's
  // rename). Those hold it briefly, so try again for about a second.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(temp.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    DWORD error = ::GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 1000)
      return fail({static_cast<int>(error), std::system_category()});
    ::Sleep(1);
  }
}

}  // namespace qel
