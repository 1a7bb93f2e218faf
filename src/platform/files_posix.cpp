#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run before any other call that could change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::unexpected<std::error_code> failure() { return std::unexpected(last_error()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the error, which a write may only show here.
  std::expected<void, std::error_code> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return failure();
    return {};
  }

 private:
  int fd_;
};

// A write may take only part: if 4096 of 10000 bytes go out, the next round offers the remaining
// 5904. Empty input succeeds without a call.
std::expected<void, std::error_code> write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Drops the file type and keeps the set-id and sticky bits: 040755 gives "0755".
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Root may change anything anyway; nobody else but the user may change ours.
bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// A lookup's buffer, grown while the lookup says it is too small.
template <typename Lookup>
int with_buffer(std::vector<char>& buffer, Lookup lookup) {
  int rc;
  while ((rc = lookup(buffer.data(), buffer.size())) == ERANGE && buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 2);
  return rc;
}

// Whether somebody but the user may be in group `gid`: a member the group
// database lists, or a local account whose primary group it is (those are
// listed nowhere else). A group that cannot be looked up counts as shared.
bool group_is_shared(gid_t gid) {
  std::vector<char> buffer(16384);
  struct passwd self {};
  struct passwd* own = nullptr;
  if (with_buffer(buffer, [&](char* b, std::size_t n) {
        return ::getpwuid_r(::geteuid(), &self, b, n, &own);
      }) != 0)
    own = nullptr;
  const std::string own_name = own ? own->pw_name : "";
  struct group group {};
  struct group* found = nullptr;
  if (with_buffer(buffer, [&](char* b,
                              std::size_t n) { return ::getgrgid_r(gid, &group, b, n, &found); }) !=
          0 ||
      !found)
    return true;
  for (char** member = found->gr_mem; *member; ++member)
    if (own_name.empty() || own_name != *member) return true;
  std::FILE* accounts = std::fopen("/etc/passwd", "re");
  if (!accounts) return true;
  bool shared = false;
  for (;;) {
    struct passwd account {};
    struct passwd* read = nullptr;
    const int rc = ::fgetpwent_r(accounts, &account, buffer.data(), buffer.size(), &read);
    if (rc == ENOENT) break;
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);  // the same line is read again
      continue;
    }
    if (rc != 0 || !read) {
      shared = true;  // an account that cannot be read may be in it
      break;
    }
    if (read->pw_gid == gid && read->pw_uid != ::geteuid()) {
      shared = true;
      break;
    }
  }
  std::fclose(accounts);
  return shared;
}

// Why another account may change what lies in the directory `st` tells of,
// or "" when none may. With `sticky_counts`, a sticky directory that others
// may write counts as ours: the entries below it are judged one by one.
std::string control_problem(const struct stat& st, bool sticky_counts) {
  const char* why = nullptr;
  if (!trusted_owner(st.st_uid))
    why = "owned by another user";
  else if (sticky_counts && (st.st_mode & S_ISVTX))
    why = nullptr;
  else if (st.st_mode & S_IWOTH)
    why = "writable by every user";
  else if (!(st.st_mode & S_IWGRP))
    why = nullptr;
  else if (st.st_gid != ::getegid())
    why = "writable by a group that is not the user's own";
  else if (group_is_shared(st.st_gid))
    why = "writable by the user's group, which other accounts may be in";
  if (!why) return std::string();
  return "owner uid " + std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) +
         ", mode " + octal_mode(st.st_mode) + ": " + why;
}

// A name still to walk. A strict one's directory may be written by the
// user alone, even when sticky.
struct Step {
  std::string name;
  bool strict;
};

// Puts the names of `path` (between its slashes) before those still to
// walk, which `todo` holds last first: all of them strict with
// `strict_all`, else the last one alone with `strict_last`. A slash at the
// end adds ".", as what it names must be a directory.
void walk_first(std::string_view path, bool strict_last, bool strict_all, std::vector<Step>& todo) {
  std::vector<Step> names;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i) names.push_back({std::string(path.substr(i, end - i)), strict_all});
    i = end + 1;
  }
  if (names.empty()) return;
  if (path.back() == '/') names.push_back({".", strict_all});
  names.back().strict = names.back().strict || strict_last;
  todo.insert(todo.end(), names.rbegin(), names.rend());
}

std::expected<std::string, std::error_code> link_target(int dir, const char* link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, link, target.data(), target.size());
    if (n < 0) return failure();
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::expected<void, std::error_code> create_dir_all(const fs::path& given) {
  const fs::path path = held_name(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Only a missing parent is made: mkdir tells best what is wrong with one
  // that is there (a file, say).
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path && path.has_relative_path() &&
      ::stat(parent.c_str(), &st) != 0 && errno == ENOENT)
    if (auto made = create_dir_all(parent); !made) return made;
  // 0700 under any umask: a umask only takes bits away.
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return {};
}

namespace {

// The walk of foreign_path_control, each directory opened (O_PATH, links
// not followed) from the one before it and judged by what its descriptor
// shows: the directory judged is the one held, whatever is renamed
// meanwhile. `base_fd` and `end_fd` hold base and base/below when the whole
// way is ours and they are directories; -1 otherwise.
struct Walk {
  std::optional<ForeignEntry> foreign;
  Fd base_fd{-1};
  Fd end_fd{-1};
  bool base_missing = false;  // Missing::Leave stopped at `base` or above it
};

constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<void, std::error_code> walk_way(const fs::path& base, const fs::path& below,
                                              Missing missing, Walk& out) {
  constexpr int MAX_LINKS = 40;
  std::error_code ec;
  const fs::path start = fs::absolute(base, ec);
  if (ec) return std::unexpected(ec);
  // Plain strings: a walk runs at every resolve of the home, where path
  // objects cost more than the system calls.
  std::vector<Step> todo;
  walk_first(below.native(), false, true, todo);
  const std::size_t below_steps = todo.size();
  walk_first(start.native(), true, false, todo);
  const bool root_is_base = todo.size() == below_steps;

  std::string here = "/";  // the directory reached, links resolved
  Fd at(::open("/", DIR_FLAGS));
  struct stat dir {};
  if (at.get() < 0 || ::fstat(at.get(), &dir) != 0) return failure();
  auto judged = [](const std::string& entry, const struct stat& st,
                   bool strict) -> std::optional<ForeignEntry> {
    std::string problem = control_problem(st, !strict);
    if (problem.empty()) return std::nullopt;
    return ForeignEntry{fs::path(entry), std::move(problem)};
  };
  if ((out.foreign = judged(here, dir, root_is_base))) return {};
  bool base_reached = root_is_base;
  constexpr int MAX_RETRIES = 1000;
  int retries = 0;
  Fd base_fd(root_is_base ? ::dup(at.get()) : -1);
  int links = 0;
  while (!todo.empty()) {
    const Step step = std::move(todo.back());
    todo.pop_back();
    if (step.name == "..") {
      const std::size_t slash = here.rfind('/');
      here.resize(slash == 0 ? 1 : slash);
      at.reset(::openat(at.get(), "..", DIR_FLAGS));
      if (at.get() < 0 || ::fstat(at.get(), &dir) != 0) return failure();
    } else if (step.name != ".") {
      std::string entry = here.size() == 1 ? here + step.name : here + "/" + step.name;
      const char* name = step.name.c_str();
      struct stat st {};
      if (::fstatat(at.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return failure();
        if (missing == Missing::Leave) {
          out.base_missing = !base_reached;
          return {};
        }
        // Made here, and then looked at as what was found: another account
        // may have made it first.
        if (::mkdirat(at.get(), name, 0700) != 0 && errno != EEXIST) return failure();
        if (::fstatat(at.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure();
      }
      if (S_ISLNK(st.st_mode)) {
        // Only its owner (or root) can change where a link points, by
        // replacing it.
        if (!trusted_owner(st.st_uid)) {
          out.foreign = ForeignEntry{fs::path(entry), "symbolic link, owner uid " +
                                                          std::to_string(st.st_uid) +
                                                          ": owned by another user"};
          return {};
        }
        if (++links > MAX_LINKS)
          return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        std::expected<std::string, std::error_code> target = link_target(at.get(), name);
        if (!target) return std::unexpected(target.error());
        if (target->empty())
          return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        if (target->front() == '/') {
          here = "/";
          at.reset(::open("/", DIR_FLAGS));
          if (at.get() < 0 || ::fstat(at.get(), &dir) != 0) return failure();
        }
        const std::size_t waiting = todo.size();
        walk_first(*target, step.strict, false, todo);
        if (todo.size() > waiting) continue;  // else a link to "/", judged as it is
      } else if (!S_ISDIR(st.st_mode)) {
        if (!todo.empty()) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        out.foreign = judged(entry, st, true);  // the last entry, a file: its owner and mode
        return {};
      } else {
        // What is judged is what the descriptor holds: a directory renamed
        // into the name since fstatat is the one looked at. One renamed
        // away, or replaced by a link or a file, is looked at again, so
        // that a walk raced by renames still ends at what is there.
        Fd next(::openat(at.get(), name, DIR_FLAGS));
        if (next.get() < 0) {
          if ((errno != ENOENT && errno != ELOOP && errno != ENOTDIR) || ++retries > MAX_RETRIES)
            return failure();
          todo.push_back(step);
          continue;
        }
        at = std::move(next);
        if (::fstat(at.get(), &dir) != 0) return failure();
        here = std::move(entry);
      }
    }
    if ((out.foreign = judged(here, dir, step.strict))) return {};
    if (!base_reached && todo.size() == below_steps) {
      base_reached = true;
      base_fd.reset(::dup(at.get()));
    }
  }
  out.base_fd = std::move(base_fd);
  out.end_fd = std::move(at);
  return {};
}

// A directory held since a walk found the way to it ours: the opens under
// `key` go through `fd`. Never closed, as a connection of SQLite may
// name its -wal and -shm through it at any time, and a descriptor number
// given to another file would lead them there.
// A path whose way ended above it at a directory that others may write (a
// sticky one, as /tmp) is held too, as checked missing (`fd` -1): another
// account may make it there after the check, and what it made is not what
// was checked.
struct Held {
  std::string key;       // absolute and lexically normal
  fs::path base, below;  // the walk that checked it, walked again to tell a move
  int fd;                // -1: checked missing
  dev_t dev;
  ino_t ino;
  std::chrono::steady_clock::time_point checked;
  bool moved = false;     // the way no longer leads to it
  bool replaced = false;  // held anew by a later walk
};

std::mutex held_mutex;
std::vector<Held> held_dirs;

// Whether `path` is absolute and lexically normal already, with no slash at
// its end: its own key. Most paths asked about are, and making a key the
// long way costs more than the system call it is for.
bool is_key(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  for (std::size_t i = 1;;) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    i = end + 1;
  }
}

std::string key_of(const fs::path& path) {
  if (is_key(path.native())) return path.native();
  std::error_code ec;
  fs::path key = fs::absolute(path, ec).lexically_normal();
  if (ec) return {};
  std::string text = key.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The held directory whose key is `key` or holds it, the longest such.
Held* covering(const std::string& key) {
  Held* best = nullptr;
  for (Held& held : held_dirs) {
    const std::string& k = held.key;
    const bool under = key.size() == k.size() ? key == k
                                              : key.size() > k.size() && key.starts_with(k) &&
                                                    (k == "/" || key[k.size()] == '/');
    if (under && !held.replaced && (!best || k.size() > best->key.size())) best = &held;
  }
  return best;
}

void hold(const fs::path& path, const fs::path& base, const fs::path& below, Fd& fd) {
  struct stat st {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) != 0) return;
  std::string key = key_of(path);
  if (key.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (Held& held : held_dirs) {
    if (held.key != key || held.replaced) continue;
    if (!held.moved && held.fd >= 0 && fd.get() >= 0 && held.dev == st.st_dev &&
        held.ino == st.st_ino) {
      held.checked = now;  // the same directory: one descriptor is enough
      return;
    }
    held.replaced = true;  // its descriptor kept all the same
  }
  held_dirs.push_back(Held{std::move(key), base, below, fd.release(), st.st_dev, st.st_ino, now});
}

// Walks the way to `held` again once a second at most: whether it still
// leads to the directory held.
bool still_there(Held& held) {
  const auto now = std::chrono::steady_clock::now();
  if (held.moved) return false;
  if (now - held.checked < std::chrono::seconds(1)) return true;
  Walk walk;
  struct stat st {};
  const bool same = walk_way(held.base, held.below, Missing::Leave, walk) && !walk.foreign &&
                    (held.fd < 0 ? walk.end_fd.get() < 0 && walk.base_missing
                                 : walk.end_fd.get() >= 0 && ::fstat(walk.end_fd.get(), &st) == 0 &&
                                       st.st_dev == held.dev && st.st_ino == held.ino);
  if (!same) {
    held.moved = true;
    return false;
  }
  held.checked = now;
  return true;
}

// Where the opens of `path` go: relative to the held directory it lies in,
// else as it is.
struct At {
  int dir = AT_FDCWD;
  std::string name;      // relative to `dir`; "." for the held directory itself
  bool missing = false;  // held as checked missing: nothing is opened
};

constexpr std::string_view HELD_PREFIX = "/proc/self/fd/";

// The descriptor and the rest of a name that held_name gave
// ("/proc/self/fd/N/rest"): opened as openat(N, rest), it is the same file
// without the walk through /proc, which costs more than the rest of the
// open. False for any other name.
bool split_held_name(const char* name, int& dir, const char*& rest) {
  if (std::string_view(name).substr(0, HELD_PREFIX.size()) != HELD_PREFIX) return false;
  const char* digits = name + HELD_PREFIX.size();
  const char* end = digits;
  long fd = 0;
  for (; *end >= '0' && *end <= '9' && fd <= INT_MAX; ++end) fd = fd * 10 + (*end - '0');
  if (end == digits || fd > INT_MAX || *end != '/' || end[1] == '\0') return false;
  dir = static_cast<int>(fd);
  rest = end + 1;
  return true;
}

At at_of(const fs::path& path) {
  int dir;
  const char* rest;
  if (split_held_name(path.c_str(), dir, rest)) return {dir, rest};
  const std::string key = key_of(path);
  std::lock_guard lock(held_mutex);
  const Held* held = covering(key);
  if (!held) return {AT_FDCWD, path.native()};
  std::string name =
      held->key == "/" ? key.substr(1) : key.substr(std::min(key.size(), held->key.size() + 1));
  if (name.empty()) name = ".";
  return {held->fd, std::move(name), held->fd < 0};
}

// The stat of `path` through the held directory it lies in, with `flags`
// as fstatat takes them.
int stat_at(const fs::path& path, struct stat& st, int flags) {
  const At at = at_of(path);
  if (at.missing) {
    errno = ENOENT;
    return -1;
  }
  return ::fstatat(at.dir, at.name.c_str(), &st, flags);
}

// An open of `path` through the held directory it lies in.
int open_at(const fs::path& path, int flags, mode_t mode = 0) {
  const At at = at_of(path);
  if (at.missing) {
    errno = ENOENT;
    return -1;
  }
  return ::openat(at.dir, at.name.c_str(), flags, mode);
}

}  // namespace

std::expected<std::optional<ForeignEntry>, std::error_code> foreign_path_control(
    const fs::path& base, const fs::path& below, Missing missing) {
  Walk walk;
  if (auto walked = walk_way(base, below, missing, walk); !walked)
    return std::unexpected(walked.error());
  return std::move(walk.foreign);
}

std::expected<std::optional<ForeignEntry>, std::error_code> hold_checked_dir(const fs::path& base,
                                                                             const fs::path& below,
                                                                             Missing missing) {
  Walk walk;
  if (auto walked = walk_way(base, below, missing, walk); !walked)
    return std::unexpected(walked.error());
  if (walk.foreign) return std::move(walk.foreign);
  std::lock_guard lock(held_mutex);
  if (!below.empty() && walk.base_fd.get() >= 0) hold(base, base, {}, walk.base_fd);
  if (walk.end_fd.get() >= 0 || walk.base_missing)
    hold(below.empty() ? base : base / below, base, below, walk.end_fd);
  return std::nullopt;
}

bool holds_checked_dir(const fs::path& dir) {
  const std::string key = key_of(dir);
  std::lock_guard lock(held_mutex);
  Held* held = covering(key);
  return held && held->key == key && held->fd >= 0 && still_there(*held);
}

bool held_dir_moved(const fs::path& path) {
  const std::string key = key_of(path);
  std::lock_guard lock(held_mutex);
  Held* held = covering(key);
  return held && !still_there(*held);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return stat_at(path, st, 0) == 0;
}

std::expected<std::string, std::error_code> foreign_control(const fs::path& dir) {
  struct stat st {};
  if (stat_at(dir, st, 0) != 0) return failure();
  return control_problem(st, false);
}

std::expected<std::optional<std::string>, std::error_code> entry_control(const fs::path& path) {
  struct stat st {};
  if (stat_at(path, st, AT_SYMLINK_NOFOLLOW) != 0) return failure();
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  return control_problem(st, false);
}

fs::path held_name(const fs::path& path) {
  const std::string key = key_of(path);
  std::lock_guard lock(held_mutex);
  const Held* held = covering(key);
  if (!held) return path;
  // A name no file has: what was checked missing stays so for this process.
  std::string name = std::string(HELD_PREFIX) + std::to_string(held->fd);
  if (held->key != "/")
    name += key.substr(held->key.size());
  else if (key.size() > 1)
    name += key;
  return name;
}

namespace {

// The calls of SQLite's unix layer that take a name, each the call it
// replaces but for a name held_name gave.
int open_call(const char* name, int flags, int mode) {
  int dir;
  const char* rest;
  if (split_held_name(name, dir, rest))
    return ::openat(dir, rest, flags, static_cast<mode_t>(mode));
  return ::open(name, flags, static_cast<mode_t>(mode));
}

int stat_call(const char* name, struct stat* st) {
  int dir;
  const char* rest;
  if (split_held_name(name, dir, rest)) return ::fstatat(dir, rest, st, 0);
  return ::stat(name, st);
}

int lstat_call(const char* name, struct stat* st) {
  int dir;
  const char* rest;
  if (split_held_name(name, dir, rest)) return ::fstatat(dir, rest, st, AT_SYMLINK_NOFOLLOW);
  return ::lstat(name, st);
}

int access_call(const char* name, int mode) {
  int dir;
  const char* rest;
  if (split_held_name(name, dir, rest)) return ::faccessat(dir, rest, mode, 0);
  return ::access(name, mode);
}

int unlink_call(const char* name) {
  int dir;
  const char* rest;
  if (split_held_name(name, dir, rest)) return ::unlinkat(dir, rest, 0);
  return ::unlink(name);
}

}  // namespace

SystemCall held_system_call(std::string_view name) {
  if (name == "open") return reinterpret_cast<SystemCall>(&open_call);
  if (name == "stat") return reinterpret_cast<SystemCall>(&stat_call);
  if (name == "lstat") return reinterpret_cast<SystemCall>(&lstat_call);
  if (name == "access") return reinterpret_cast<SystemCall>(&access_call);
  if (name == "unlink") return reinterpret_cast<SystemCall>(&unlink_call);
  return nullptr;
}

void release_held_dirs(const fs::path& dir) {
  const std::string key = key_of(dir);
  if (key.empty()) return;
  std::lock_guard lock(held_mutex);
  std::erase_if(held_dirs, [&](const Held& held) {
    const bool under = held.key == key ||
                       (held.key.starts_with(key) && (key == "/" || held.key[key.size()] == '/'));
    if (under && held.fd >= 0) ::close(held.fd);
    return under;
  });
}

std::string how_to_make_private(const fs::path& dir) {
  constexpr const char* ELSEWHERE = "point QEL_HOME at a directory of the user's own";
  // Somebody else's directory, or a shared one such as /tmp (sticky), is
  // theirs to keep as it is: only a private one of one's own is worth
  // closing. A link is another's: a link of ours is never refused.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & S_ISVTX))
    return std::string(ELSEWHERE);
  return "close it to others (chmod go-w '" + dir.string() + "'), or " + ELSEWHERE;
}

// Nothing to add: create_dir_all already gives what it makes mode 0700.
std::expected<void, std::error_code> make_private_dir(const fs::path&) { return {}; }

void ensure_private_file(const fs::path& path) {
  // O_EXCL: an existing file is never opened, since closing it would drop
  // the POSIX locks that SQLite connections of this process hold on it.
  Fd fd(open_at(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer, forever.
  Fd fd(open_at(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure();
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                    : std::errc::invalid_argument));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes) {
  // No O_TRUNC: what the open finds is truncated only once it is known to
  // be a regular file. O_NONBLOCK keeps a planted FIFO from holding us.
  Fd fd(open_at(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure();
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::ftruncate(fd.get(), 0) != 0) return failure();
  if (auto written = write_all_to(fd.get(), bytes); !written) return written;
  return fd.close();
}

namespace {

// The file that replace_file(path, Links::Follow) replaces. A link is the
// user's to follow when it is the user's (or root's) own and the way to
// the file it names is the user's alone: a user who links the file
// elsewhere keeps the link. A link of another's is one planted there: it is
// replaced itself, never written through. A link of the user's into a way
// that others may change, or on to a link of another's, is not followed
// either, and fails (permission_denied): replacing it would drop what the
// user made.
std::expected<fs::path, std::error_code> own_replacement_target(const fs::path& path) {
  constexpr int MAX_LINKS = 40;
  fs::path target = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (!trusted_owner(st.st_uid)) {
      if (links == 0) return path;
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    if (links == MAX_LINKS)
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    std::expected<std::string, std::error_code> next = link_target(AT_FDCWD, target.c_str());
    if (!next) return std::unexpected(next.error());
    const fs::path to(*next);
    target = to.is_absolute() ? to : target.parent_path() / to;
  }
  if (target == path) return path;
  auto walked = foreign_path_control(target.parent_path(), {}, Missing::Leave);
  if (!walked) return std::unexpected(walked.error());
  if (*walked) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return target;
}

}  // namespace

std::expected<void, std::error_code> replace_file(const fs::path& given, std::string_view bytes,
                                                  Links links) {
  const fs::path path = held_name(given);
  std::expected<fs::path, std::error_code> resolved =
      links == Links::Follow ? own_replacement_target(path) : path;
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
  struct stat old {};
  bool had_old = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(current_pid()) + "-" + std::to_string(counter++);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure();
  auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(e);
  };
  if (had_old && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(last_error());
  if (auto written = write_all_to(fd.get(), bytes); !written) return fail(written.error());
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace qel
