#ifndef QEL_TOOLS_SETUP_FILES_H_
#define QEL_TOOLS_SETUP_FILES_H_

// What `qel setup` needs of the file system to write an agent host's
// configuration safely: the program's own path, symbolic links told apart,
// and private, atomic writes. setup_files_posix.cpp and setup_files_win.cpp
// hold the two halves.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

// On success returns the absolute path of the running program (links
// resolved); on failure the error.
std::expected<std::filesystem::path, std::error_code> running_program();

// The environment variable `name` as a path; nullopt when it is not set or
// empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The user's home directory: HOME on POSIX, USERPROFILE on Windows;
// nullopt when it is not set or empty.
std::optional<std::filesystem::path> user_home_dir();

// The entry to read and write for `path`: `path` itself when no symbolic
// link is there (missing entries included); the end of its chain of links
// when every link of the chain and that end, which must exist, belong to
// this user, so that a link the user made to a file of their own is
// followed and one another account planted is not. On Windows, where
// making a link takes a privilege, every chain is followed.
// On success returns that path; on failure a text for a person saying why
// it is not followed.
std::expected<std::filesystem::path, std::string> own_entry(const std::filesystem::path& path);

// Writes `bytes` to a new file beside `path` and renames it over `path`, so
// that readers see the old content or the new, never a part. A new file
// gets mode 0600; an existing one keeps its permission bits. `path` must
// not be a symbolic link (own_entry gives the file to write).
// On failure returns the error and `path` is left as it was.
std::expected<void, std::error_code> replace_private_file(const std::filesystem::path& path,
                                                          std::string_view bytes);

// Creates the directory `path` (its parent must exist) with mode 0700.
// Succeeds when it exists already. On failure returns the error.
std::expected<void, std::error_code> make_config_dir(const std::filesystem::path& path);

}  // namespace qel

#endif  // QEL_TOOLS_SETUP_FILES_H_
