#include "qel/owlery.h"

#include "common/home_rules.h"
#include "platform/files.h"
#include "qel/error.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// QEL_HOME and LOCALAPPDATA count only when present, Unicode and not empty.
std::optional<std::string> set_value(const EnvLookup& env, std::string_view name) {
  EnvValue v = env(name);
  if (v.kind != EnvValue::Kind::Present || v.raw.empty()) return std::nullopt;
  return v.raw;
}

// "NotPresent" or "NotUnicode(<raw>)", bytes that are not UTF-8 shown as \xNN
// so that the message itself stays valid text.
std::string absence_cause(const EnvValue& v) {
  if (v.kind == EnvValue::Kind::NotPresent) return "NotPresent";
  static const char* hex = "0123456789abcdef";
  std::string shown;
  for (unsigned char c : v.raw) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    }
  }
  return "NotUnicode(" + shown + ")";
}

void ensure_dir(const fs::path& path, std::string_view fatal_text) {
  if (path_exists(path)) return;
  if (auto made = create_dir_all(path); !made)
    throw FatalError(fatal_text, describe_error(made.error()));
}

EnvValue process_env(std::string_view name) { return read_env(name); }

fs::path platform_home_rule(const EnvLookup& env) {
#ifdef _WIN32
  return windows_home_rule(env);
#else
  return posix_home_rule(env);
#endif
}

}  // namespace

fs::path windows_home_rule(const EnvLookup& env) {
  if (auto local = set_value(env, "LOCALAPPDATA")) return path_from_utf8(*local) / "qel";
  EnvValue profile = env("USERPROFILE");
  if (profile.kind != EnvValue::Kind::Present)
    throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows", absence_cause(profile));
  return path_from_utf8(profile.raw) / "AppData" / "Local" / "qel";
}

fs::path posix_home_rule(const EnvLookup& env) {
  if (auto xdg = set_value(env, "XDG_DATA_HOME")) {
    fs::path base = path_from_utf8(*xdg);
    if (base.is_absolute()) return base / "qel";
  }
  EnvValue home = env("HOME");
  if (home.kind != EnvValue::Kind::Present)
    throw FatalError("HOME must be set", absence_cause(home));
  return path_from_utf8(home.raw) / ".local" / "share" / "qel";
}

fs::path qel_home_dir() {
  if (auto home = set_value(process_env, "QEL_HOME")) {
    fs::path path = path_from_utf8(*home);
    ensure_dir(path, "Failed to create QEL_HOME directory");
    return path;
  }
  fs::path path = platform_home_rule(process_env);
  ensure_dir(path, "Failed to create qel home directory");
  return path;
}

fs::path owlery_dir() {
  fs::path path = qel_home_dir() / "owlery";
  ensure_dir(path, "Failed to create owlery directory");
  return path;
}

}  // namespace qel
