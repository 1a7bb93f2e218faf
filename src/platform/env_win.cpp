#include <windows.h>

#include <string>

#include "platform/env.h"
#include "qel/utf8.h"

namespace qel {

namespace {

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_utf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 to UTF-8. A lone surrogate makes the text invalid; it is still
// encoded on its own (as a three-byte sequence) so that the caller can show
// what it read. Returns whether the text was valid UTF-16.
bool wide_to_utf8(std::wstring_view wide, std::string* out) {
  bool valid = true;
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = wide[i];
    if (is_high_surrogate(wide[i]) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (is_high_surrogate(wide[i]) || is_low_surrogate(wide[i])) {
      valid = false;
    }
    append_utf8(out, cp);
  }
  return valid;
}

// UTF-8 to UTF-16. A byte that cannot be carried over (one that is not
// part of valid UTF-8, or a NUL, which would cut a Windows string short)
// becomes the lone surrogate U+DC00 + byte: distinct texts stay distinct,
// and the result has no UTF-8 form again, so path_to_utf8 refuses it.
// *exact is false when that happened.
std::wstring utf8_to_wide(std::string_view text, bool* exact) {
  *exact = true;
  std::wstring wide;
  wide.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (b == 0 || (b >= 0x80 && !is_valid_utf8(text.substr(i, length)))) {
      wide += static_cast<wchar_t>(0xDC00 + b);
      *exact = false;
      ++i;
      continue;
    }
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    if (cp < 0x10000) {
      wide += static_cast<wchar_t>(cp);
    } else {
      wide += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      wide += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return wide;
}

// The exact UTF-16 form, or nullopt when `text` has none.
std::optional<std::wstring> exact_wide(std::string_view text) {
  bool exact;
  std::wstring wide = utf8_to_wide(text, &exact);
  if (!exact) return std::nullopt;
  return wide;
}

}  // namespace

EnvValue read_env(std::string_view name) {
  auto wide_name = exact_wide(name);
  if (!wide_name || wide_name->empty()) return {};
  std::wstring value(64, L'\0');
  for (;;) {
    // An empty value also returns 0; only the error code tells it from an
    // absent one.
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                        static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // too small: n is the size needed, terminator included
  }
  EnvValue result;
  result.kind =
      wide_to_utf8(value, &result.raw) ? EnvValue::Kind::Present : EnvValue::Kind::NotUnicode;
  return result;
}

namespace {

std::unexpected<std::error_code> invalid_argument() {
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

std::unexpected<std::error_code> last_error() {
  return std::unexpected(
      std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

bool is_variable_name(const std::optional<std::wstring>& name) {
  return name && !name->empty() && name->find(L'=') == std::wstring::npos;
}

}  // namespace

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  auto wide_name = exact_wide(name);
  auto wide_value = exact_wide(value);
  if (!is_variable_name(wide_name) || !wide_value) return invalid_argument();
  if (!::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) return last_error();
  return {};
}

std::expected<void, std::error_code> unset_env(std::string_view name) {
  auto wide_name = exact_wide(name);
  if (!is_variable_name(wide_name)) return invalid_argument();
  // Removing a variable that is not there is no failure, as on POSIX.
  if (!::SetEnvironmentVariableW(wide_name->c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    return last_error();
  return {};
}

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

std::filesystem::path path_from_utf8(std::string_view text) {
  bool exact;
  return std::filesystem::path(utf8_to_wide(text, &exact));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.find(L'\0') != std::wstring::npos) return std::nullopt;
  std::string utf8;
  if (!wide_to_utf8(wide, &utf8)) return std::nullopt;
  return utf8;
}

}  // namespace qel
