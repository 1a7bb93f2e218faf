#include "qel/owlery.h"

#include "common/home_rules.h"
#include "platform/env.h"
#include "platform/files.h"
#include "qel/error.h"
#include "qel/utf8.h"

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
  const auto [length, c] = decode_utf8(text);
  return {length, c != INVALID_CODE_POINT && c >= 0x20 && !(c >= 0x7F && c < 0xA0)};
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

// `path` for a person, as messages show it.
std::string shown(const fs::path& path) { return path_to_utf8(path).value_or(path.string()); }

// Another account that may change the home, the owlery or a perch, or the
// way to it, could read every message, plant a registry row or a link:
// nothing is read or written there.
[[noreturn]] void refuse(const ForeignEntry& foreign, const fs::path& path, std::string_view what) {
  std::string text =
      "Refusing " + std::string(what) + " " + shown(path) + ", which other users may change";
  std::error_code ec;
  fs::path itself = fs::absolute(path, ec).lexically_normal();
  if (!itself.has_filename()) itself = itself.parent_path();
  if (foreign.entry != itself) text += " through " + shown(foreign.entry);
  throw FatalError(text, foreign.problem + "; " + how_to_make_private(foreign.entry));
}

// base/below once the way to it is ours (foreign_path_control), made with
// Missing::Create (`fatal_text` when it cannot be). Looking only, a path
// that cannot be looked at is left to fail where it is used.
fs::path checked_dir(const fs::path& base, const fs::path& below, Missing missing,
                     std::string_view what, std::string_view fatal_text) {
  const fs::path path = below.empty() ? base : base / below;
  auto walked = hold_checked_dir(base, below, missing);
  if (!walked) {
    if (missing == Missing::Create) throw FatalError(fatal_text, describe_error(walked.error()));
    return path;
  }
  if (*walked) refuse(**walked, path, what);
  return path;
}

EnvValue process_env(std::string_view name) { return read_env(name); }

fs::path platform_home_rule(const EnvLookup& env) {
#ifdef _WIN32
  return windows_home_rule(env);
#else
  return posix_home_rule(env);
#endif
}

// The home as the environment names it, and the fatal text of its making.
struct HomeRule {
  fs::path path;
  std::string_view fatal_text;
};

HomeRule home_rule() {
  if (auto home = set_value(process_env, "QEL_HOME"))
    return {path_from_utf8(*home), "Failed to create QEL_HOME directory"};
  return {platform_home_rule(process_env), "Failed to create qel home directory"};
}

// home/below (`what`) once the way to it is ours, in one walk, unless it is
// held from a walk of this process that still leads there. Only when that
// walk finds fault is the home walked alone, so that a fault of the home's
// is told as one.
fs::path checked_in_home(const HomeRule& home, const fs::path& below, Missing missing,
                         std::string_view what, std::string_view fatal_text) {
  if (holds_checked_dir(home.path / below)) return home.path / below;
  auto walked = hold_checked_dir(home.path, below, missing);
  if (walked && !*walked) return home.path / below;
  checked_dir(home.path, {}, missing, "the qel home", home.fatal_text);
  return checked_dir(home.path, below, missing, what, fatal_text);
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

fs::path qel_home_path() { return home_rule().path; }

fs::path owlery_path() { return qel_home_path() / "owlery"; }

fs::path qel_home_dir() {
  const HomeRule home = home_rule();
  if (holds_checked_dir(home.path)) return home.path;
  return checked_dir(home.path, {}, Missing::Create, "the qel home", home.fatal_text);
}

fs::path owlery_dir() {
  const HomeRule home = home_rule();
  const bool made = !path_exists(home.path / "owlery");
  fs::path path = checked_in_home(home, "owlery", Missing::Create, "the owlery",
                                  "Failed to create owlery directory");
  if (made) {
    if (auto closed = make_private_dir(path); !closed)
      throw FatalError("Failed to create owlery directory", describe_error(closed.error()));
  }
  return path;
}

fs::path checked_owlery_path() {
  return checked_in_home(home_rule(), "owlery", Missing::Leave, "the owlery", {});
}

void check_perch_path(const fs::path& perch) {
  const HomeRule home = home_rule();
  const fs::path below = perch.lexically_relative(home.path);
  if (below.empty() || *below.begin() == "..") {
    checked_dir(perch, {}, Missing::Leave, "the perch", {});
    return;
  }
  if (auto walked = hold_checked_dir(home.path, below, Missing::Leave); walked && !*walked) return;
  checked_owlery_path();
  checked_dir(home.path, below, Missing::Leave, "the perch", {});
}

void look_at_perch_path(const fs::path& perch) {
  const fs::path owlery = checked_owlery_path();
  const fs::path inside = perch.lexically_relative(owlery);
  if (inside.empty() || *inside.begin() == ".." || !holds_checked_dir(owlery)) {
    check_perch_path(perch);
    return;
  }
  // The owlery is held and the user's alone, so that nothing in it can be
  // renamed but by the user: each directory from it down to the perch is
  // judged by itself, looked at through the owlery held, at a system call
  // each rather than a walk from the root.
  fs::path at = owlery;
  for (const fs::path& part : inside) {
    at /= part;
    auto problem = entry_control(at);
    if (!problem) return;  // missing, or left to fail where it is used
    if (!*problem) {
      // A link the user made may lead out of the owlery: the whole way to
      // where it points is walked.
      if (auto walked = foreign_path_control(owlery, inside, Missing::Leave); walked && *walked)
        refuse(**walked, perch, "the perch");
      return;
    }
    if (!(*problem)->empty()) refuse(ForeignEntry{at, **problem}, perch, "the perch");
  }
}

bool moved_since_checked(const fs::path& path) { return held_dir_moved(path); }

}  // namespace qel
