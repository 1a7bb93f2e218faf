#ifndef QEL_PLATFORM_FILES_H_
#define QEL_PLATFORM_FILES_H_

// Small file-system helpers shared by the stores. Every descriptor they open
// is close-on-exec, so no child process inherits one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

// True when a metadata query on `path` (links followed) succeeds; any failure
// counts as missing. Entries of every type count, regular files included.
bool path_exists(const std::filesystem::path& path);

// Creates `path` with every missing parent. Succeeds when the directory
// exists already, also when another process made it in between. On failure
// returns the error.
[[nodiscard]] std::expected<void, std::error_code> create_dir_all(
    const std::filesystem::path& path);

// Reads the whole of the regular file `path`. The open never waits (a FIFO
// has no writer to wait for) and anything but a regular file is refused:
// is_a_directory for a directory, invalid_argument for the rest.
// On success returns the whole content of the file; on failure the error.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path);

// Creates or truncates `path`, then writes all of `bytes`. On failure
// returns the error; the file may then hold a part of `bytes`.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view bytes);

// Writes `bytes` to a new file beside `path` and renames it over `path`, so
// readers see the old or the new content, never a part. When `path` is a
// symbolic link the file it points to is replaced and the link kept. An
// existing file's permission bits carry over to the new one. On failure
// returns the error and `path` is left as it was.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                                std::string_view bytes);

// The file that replace_file(path) writes: `path` itself, or the file its
// chain of symbolic links ends in (which need not exist yet). On failure
// returns the error: too_many_symbolic_link_levels after more than 40 links.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> replacement_target(
    const std::filesystem::path& path);

}  // namespace qel

#endif  // QEL_PLATFORM_FILES_H_
