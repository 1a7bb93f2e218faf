#include "qel/owlery.h"

#include "common/home_rules.h"
#include "platform/env.h"
#include "platform/files.h"
#include "qel/error.h"
#include "util/utf8.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// QEL_HOME and LOCALAPPDATA count only when present, Unicode and not empty.
std::optional<std::string> set_value(const EnvLookup& env, std::string_view name) {
  EnvValue v = env(name);
  if (v.kind != EnvValue::Kind::Present || v.raw.empty()) return std::nullopt;
  return v.raw;
}

// The UTF-8 sequence at the start of `text`: its length (1 for a byte that
// is no part of valid UTF-8) and whether a message can show it as it is
// (it is valid and no control character: C0, DEL, C1).
struct Sequence {
  std::size_t length;
  bool showable;
};

Sequence first_sequence(std::string_view text) {
  auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x80) return {1, b >= 0x20 && b != 0x7F};
  std::size_t length = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (length > text.size() || !is_valid_utf8(text.substr(0, length))) return {1, false};
  return {length, !(b == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0)};
}

// "NotPresent" or "NotUnicode(<raw>)": the raw value as it is, a backslash
// included, with each byte of what cannot be shown written as \xNN so that
// the message itself stays valid, printable text.
std::string absence_cause(const EnvValue& v) {
  if (v.kind == EnvValue::Kind::NotPresent) return "NotPresent";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown = "NotUnicode(";
  for (std::string_view raw = v.raw; !raw.empty();) {
    Sequence seq = first_sequence(raw);
    if (seq.showable) {
      shown += raw.substr(0, seq.length);
    } else {
      for (unsigned char c : raw.substr(0, seq.length)) {
        shown += "\\x";
        shown += kHex[c >> 4];
        shown += kHex[c & 15];
      }
    }
    raw.remove_prefix(seq.length);
  }
  return shown + ")";
}

// Made when missing; returns whether it was made here.
bool ensure_dir(const fs::path& path, std::string_view fatal_text) {
  if (path_exists(path)) return false;
  if (auto made = create_dir_all(path); !made)
    throw FatalError(fatal_text, describe_error(made.error()));
  return true;
}

// Another account that may change the home or the owlery could read every
// message, plant a registry row or a link: nothing is written there.
void refuse_if_foreign(const fs::path& path, std::string_view what) {
  std::expected<std::string, std::error_code> problem = foreign_control(path);
  if (!problem || problem->empty()) return;  // a path that cannot be looked at fails later
  const std::string shown = path_to_utf8(path).value_or(path.string());
  throw FatalError("Refusing " + std::string(what) + " " + shown + ", which other users may change",
                   *problem + "; " + how_to_make_private(path));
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

fs::path qel_home_path() {
  if (auto home = set_value(process_env, "QEL_HOME")) return path_from_utf8(*home);
  return platform_home_rule(process_env);
}

fs::path owlery_path() { return qel_home_path() / "owlery"; }

fs::path qel_home_dir() {
  if (auto home = set_value(process_env, "QEL_HOME")) {
    fs::path path = path_from_utf8(*home);
    ensure_dir(path, "Failed to create QEL_HOME directory");
    refuse_if_foreign(path, "the qel home");
    return path;
  }
  fs::path path = platform_home_rule(process_env);
  ensure_dir(path, "Failed to create qel home directory");
  refuse_if_foreign(path, "the qel home");
  return path;
}

fs::path owlery_dir() {
  fs::path path = qel_home_dir() / "owlery";
  if (ensure_dir(path, "Failed to create owlery directory")) {
    if (auto made = make_private_dir(path); !made)
      throw FatalError("Failed to create owlery directory", describe_error(made.error()));
  }
  refuse_if_foreign(path, "the owlery");
  return path;
}

}  // namespace qel
