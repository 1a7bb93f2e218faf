/*
 * Does the same work through the Win32 API, with paths as wide strings. replace_private_file
 * builds the content in a temporary file and moves it into place as its last step, so an earlier
 * failure never touches the target. own_entry comes before it, to turn a link into the file it
 * leads to. Errors are taken from GetLastError, which later calls can overwrite, so they are read
 * straight after the call that failed.
 */
#include "setup_files.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qel {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

constexpr int MAX_LINKS = 40;

}  // namespace

std::expected<fs::path, std::error_code> running_program() {
  std::vector<wchar_t> name(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return std::unexpected(last_error());
    // A result equal to the buffer size means the path was cut short, so only a smaller one is
    // accepted. The buffer doubles otherwise, from 260 characters to 520 and on.
    if (n < name.size()) return fs::path(std::wstring(name.data(), n));
    name.resize(name.size() * 2);
  }
}

std::optional<fs::path> env_path(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // ASCII names
  const wchar_t* value = ::_wgetenv(wide.c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> user_home_dir() { return env_path("USERPROFILE"); }

// Follows links until it meets an entry that is not one, without comparing owners. A missing first
// entry is returned as it is, while a link whose end is missing is refused.
std::expected<fs::path, std::string> own_entry(const fs::path& path) {
  fs::path at = path;
  for (int links = 0;; ++links) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (!fs::exists(st)) {
      if (links == 0) return at;
      return std::unexpected(path.string() + " is a symbolic link to " + at.string() +
                             ", which is missing: not followed");
    }
    if (!fs::is_symlink(st)) return at;
    if (links == MAX_LINKS)
      return std::unexpected(path.string() + ": too many levels of symbolic links");
    fs::path target = fs::read_symlink(at, ec);
    if (ec) return std::unexpected(path.string() + ": " + ec.message());
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

std::expected<void, std::error_code> replace_private_file(const fs::path& path,
                                                          std::string_view bytes) {
  fs::path temp = path;
  temp += ".qel-" + std::to_string(::GetCurrentProcessId());
  // CREATE_NEW fails if the name is already taken, so an existing file is never overwritten here.
  // The share mode of 0 keeps other processes from opening the file while it is being written.
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::error_code failed;
  for (std::string_view rest = bytes; !failed && !rest.empty();) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so larger content goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = rest.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest.size());
    if (!::WriteFile(file, rest.data(), chunk, &written, nullptr))
      failed = last_error();
    else
      rest.remove_prefix(written);
  }
  if (!failed && !::FlushFileBuffers(file)) failed = last_error();
  // The handle must be closed before the move, since it was opened without sharing and would block
  // the rename.
  if (!::CloseHandle(file) && !failed) failed = last_error();
  // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever the configuration file already
  // exists.
  if (!failed && !::MoveFileExW(temp.c_str(), path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    failed = last_error();
  if (failed) {
    ::DeleteFileW(temp.c_str());
    return std::unexpected(failed);
  }
  return {};
}

std::expected<void, std::error_code> make_config_dir(const fs::path& path) {
  // Under the user's profile a new directory inherits an access list that
  // admits the user alone.
  if (::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
    return {};
  return std::unexpected(last_error());
}

}  // namespace qel
