#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "qel/utf8.h"

namespace qel {

EnvValue read_env(std::string_view name) {
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) return {};
  // Copied at once, since a later change to the environment may invalidate getenv's pointer.
  std::string raw = value;
  auto kind = is_valid_utf8(raw) ? EnvValue::Kind::Present : EnvValue::Kind::NotUnicode;
  return {kind, std::move(raw)};
}

namespace {

// Must take the call's result directly: errno is read here, before anything else can change it.
std::expected<void, std::error_code> result_of(int rc) {
  if (rc != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

// The environment holds C strings: a NUL would silently cut the text short.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::unexpected<std::error_code> cannot_hold() {
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  if (has_nul(name) || has_nul(value)) return cannot_hold();
  // The final 1 makes setenv overwrite an existing value.
  return result_of(::setenv(std::string(name).c_str(), std::string(value).c_str(), 1));
}

std::expected<void, std::error_code> unset_env(std::string_view name) {
  if (has_nul(name)) return cannot_hold();
  return result_of(::unsetenv(std::string(name).c_str()));
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // POSIX file names may hold arbitrary bytes, so the check can fail for real files.
  if (bytes.find('\0') != std::string::npos || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace qel
