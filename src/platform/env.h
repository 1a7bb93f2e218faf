#ifndef QEL_PLATFORM_ENV_H_
#define QEL_PLATFORM_ENV_H_

// The process environment and the platform's text forms of paths.
// env_posix.cpp and env_win.cpp hold the two halves.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

// One environment variable as read. `raw` holds the value's bytes when the
// variable is present (as UTF-8 when `kind` is Present, as read otherwise).
struct EnvValue {
  enum class Kind { NotPresent, NotUnicode, Present };
  Kind kind = Kind::NotPresent;
  std::string raw;
};

using EnvLookup = std::function<EnvValue(std::string_view name)>;

// Reads `name` from this process's environment. On POSIX a value that is not
// valid UTF-8 is NotUnicode; on Windows one that is not valid UTF-16.
EnvValue read_env(std::string_view name);

// Sets or removes a variable of this process's environment (removing one
// that is not there succeeds). On failure returns the error:
// invalid_argument for a name or value the platform cannot hold (a NUL in
// either included, which would otherwise cut it short). Not safe while
// other threads read the environment.
[[nodiscard]] std::expected<void, std::error_code> set_env(std::string_view name,
                                                           std::string_view value);
[[nodiscard]] std::expected<void, std::error_code> unset_env(std::string_view name);

std::uint32_t current_pid();

// Path <-> UTF-8 text. path_from_utf8 precondition: `text` is valid UTF-8
// without NUL. path_to_utf8 returns nullopt when the path has no UTF-8 form
// or contains NUL.
std::filesystem::path path_from_utf8(std::string_view text);
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

}  // namespace qel

#endif  // QEL_PLATFORM_ENV_H_
