#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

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

std::expected<void, std::error_code> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  std::error_code ignored;
  if (ec && !fs::is_directory(path, ignored)) return std::unexpected(ec);
  return {};  // also when someone else made it meanwhile
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::expected<std::string, std::error_code> foreign_control(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) && ec) return std::unexpected(ec);
  return std::string();
}

std::expected<std::optional<std::string>, std::error_code> entry_control(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(ec);
  if (fs::is_symlink(status)) return std::nullopt;
  return foreign_control(path);
}

// The way there is not walked: access lists have no owner-and-mode rule
// to judge a parent by, and the owlery's own list keeps others out.
std::expected<std::optional<ForeignEntry>, std::error_code> foreign_path_control(
    const fs::path& base, const fs::path& below, Missing missing) {
  const fs::path path = below.empty() ? base : base / below;
  if (!path_exists(path)) {
    if (missing == Missing::Leave) return std::nullopt;
    if (auto made = create_dir_all(path); !made) return std::unexpected(made.error());
  }
  std::expected<std::string, std::error_code> problem = foreign_control(path);
  if (!problem) return std::unexpected(problem.error());
  if (problem->empty()) return std::nullopt;
  return ForeignEntry{path, std::move(*problem)};
}

// Windows opens go by path: a handle to a directory cannot be named in an
// open of SQLite's, and the access list the owlery gets keeps others from
// renaming what lies in it. The checks by path stay.
std::expected<std::optional<ForeignEntry>, std::error_code> hold_checked_dir(const fs::path& base,
                                                                             const fs::path& below,
                                                                             Missing missing) {
  return foreign_path_control(base, below, missing);
}

bool holds_checked_dir(const fs::path&) { return false; }

bool held_dir_moved(const fs::path&) { return false; }

fs::path held_name(const fs::path& path) { return path; }

SystemCall held_system_call(std::string_view) { return nullptr; }

void release_held_dirs(const fs::path&) {}

// The owlery's access list, inherited, already keeps others out.
void ensure_private_file(const fs::path&) {}

std::string how_to_make_private(const fs::path&) {
  return "make it the user's own, or point QEL_HOME at a directory of the user's own";
}

// One entry: full control for the user of this process, for the directory
// and everything made in it; the list is protected, so nothing is inherited
// from above.
std::expected<void, std::error_code> make_private_dir(const fs::path& dir) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return failure();
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, user.data(), size, &size))
    return failure();
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName =
      static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  PACL acl = nullptr;
  if (DWORD rc = ::SetEntriesInAclW(1, &entry, nullptr, &acl); rc != ERROR_SUCCESS)
    return std::unexpected(std::error_code(static_cast<int>(rc), std::system_category()));
  std::wstring name = dir.wstring();
  DWORD rc = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (rc != ERROR_SUCCESS)
    return std::unexpected(std::error_code(static_cast<int>(rc), std::system_category()));
  return {};
}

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
  // A link is opened as itself, never followed, and only a plain file on
  // disk is truncated.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return failure();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK ||
      (::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
       (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (!::SetEndOfFile(h.get())) return failure();
  if (auto written = write_all_to(h.get(), bytes); !written) return written;
  return h.close();
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes,
                                                  Links links) {
  std::expected<fs::path, std::error_code> resolved =
      links == Links::Follow ? replacement_target(path) : path;
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
  // A new file takes the directory's inherited access rights; Windows has
  // no permission bits to carry over, and a read-only file is refused.
  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(current_pid()) + "-" + std::to_string(counter++);
  Handle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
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
